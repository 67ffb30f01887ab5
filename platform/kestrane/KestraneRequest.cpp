#include "platform/kestrane/KestraneRequest.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "platform/runtime/Mutex.h"
#include "platform/runtime/TestSetting.h"
#include "platform/runtime/ThreadOwned.h"
#include "platform/wire/FrameIO.h"

namespace {

std::chrono::milliseconds replyDeadline() {
  return std::chrono::milliseconds(readTestSetting("TQ_TEST_REPLY_DEADLINE_MS", 1,
                                                   kKNReplyDeadline.count(),
                                                   TQTestSettingOutside::Ignored)
                                       .value_or(kKNReplyDeadline.count()));
}

// "no reply within 10 s" (or the shorter deadline of a test, in ms).
std::string noReplyReason() {
  const auto deadline = replyDeadline();
  if (deadline.count() % 1000 == 0)
    return "no reply within " + std::to_string(deadline.count() / 1000) + " s";
  return "no reply within " + std::to_string(deadline.count()) + " ms";
}

// The reason of the calling thread's last failed operation.
struct Failure {
  KNError code = kKNSuccess;
  std::string reason;
};
// Each thread's (not a thread_local object: see ThreadOwned.h).
Failure& lastFailure() {
  static ThreadOwned<Failure> failures;
  return failures.get();
}

// "ErrorText"s that came with codes outside the fixed table, by code.
Mutex gErrorTextMutex;
std::map<KNError, std::string> gErrorTexts TQ_GUARDED_BY(gErrorTextMutex);

void rememberErrorText(const KNWireReply& reply) {
  if (reply.result == kKNSuccess || brokerCodeText(reply.result) || !reply.errorText) return;
  MutexLock lock(gErrorTextMutex);
  gErrorTexts[reply.result] = *reply.errorText;
}

// Bounds the blocking connect and writes on `fd` by `deadline` (a Unix
// socket's connect waits under the send timeout too); unlimitSends lifts
// the bound again.
void limitSends(int fd, KNDeadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() < 1) left = std::chrono::microseconds(1);  // 0 would mean "no limit"
  const timeval limit{static_cast<time_t>(left.count() / 1000000),
                      static_cast<suseconds_t>(left.count() % 1000000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void unlimitSends(int fd) {
  const timeval none{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
}

bool timedOut(int errnum) { return errnum == EAGAIN || errnum == EWOULDBLOCK; }

// The system's text of an error number ("Too many open files").
std::string systemErrorText(int errnum) {
  char buffer[256];
  return strerror_r(errnum, buffer, sizeof buffer);  // the GNU form answers the text
}

enum class ReplyRead { Done, End, Failed, TimedOut };

// Reads exactly `length` bytes, none beyond them (what follows a reply
// belongs to the events or to the service), before `deadline`.
ReplyRead readWithin(int fd, uint8_t* buffer, size_t length, KNDeadline deadline) {
  size_t done = 0;
  while (done < length) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return ReplyRead::TimedOut;
    pollfd watched{fd, POLLIN, 0};
    const int ready = poll(&watched, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno != EINTR) return ReplyRead::Failed;
    if (ready <= 0) continue;  // interrupted, or the deadline is checked again
    const ssize_t n = read(fd, buffer + done, length - done);
    if (n == 0) return ReplyRead::End;
    if (n < 0) {
      if (errno == EINTR || timedOut(errno)) continue;
      return ReplyRead::Failed;
    }
    done += static_cast<size_t>(n);
  }
  return ReplyRead::Done;
}

// Reads one reply frame. A body is taken in steps, so that a lying length
// cannot make the library reserve more than the broker delivers.
ReplyRead readReplyWithin(int fd, std::vector<uint8_t>& body, KNDeadline deadline, bool* oversize) {
  *oversize = false;
  body.clear();
  uint8_t header[4];
  if (const ReplyRead got = readWithin(fd, header, sizeof header, deadline); got != ReplyRead::Done)
    return got;
  const uint32_t length = getFrameLength(header);
  if (length > kMaxFrameBody) {
    *oversize = true;
    return ReplyRead::Done;
  }
  constexpr size_t kStep = 64 * 1024;
  while (body.size() < length) {
    const size_t start = body.size();
    const size_t step = std::min<size_t>(kStep, length - start);
    body.resize(start + step);
    if (const ReplyRead got = readWithin(fd, body.data() + start, step, deadline);
        got != ReplyRead::Done)
      return got;
  }
  return ReplyRead::Done;
}

}  // namespace

KNDeadline replyDeadlineFromNow() { return std::chrono::steady_clock::now() + replyDeadline(); }

void forgetFailureReason() { lastFailure() = Failure{}; }

KNError failWithReason(KNError code, std::string reason) {
  lastFailure() = Failure{code, std::move(reason)};
  return code;
}

KNError failWithSystemError(KNError code, int errnum) {
  return failWithReason(code, systemErrorText(errnum));
}

std::optional<std::string> failureReason(KNError code) {
  if (code == kKNSuccess || lastFailure().code != code || lastFailure().reason.empty())
    return std::nullopt;
  return lastFailure().reason;
}

int connectToBroker(const std::string& path, KNDeadline deadline) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    failWithSystemError(kKNErrorBrokerUnreachable, path.empty() ? ENOENT : ENAMETOOLONG);
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failWithSystemError(kKNErrorBrokerUnreachable, errno);
    return -1;
  }
  limitSends(fd, deadline);  // a broker that does not accept: its backlog full
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    close(fd);
    if (timedOut(error)) {
      failWithReason(kKNErrorBrokerUnreachable, noReplyReason());
    } else {
      failWithSystemError(kKNErrorBrokerUnreachable, error);
    }
    return -1;
  }
  unlimitSends(fd);
  return fd;
}

KNError roundTrip(int fd, const std::vector<uint8_t>& request, KNWireReply* reply,
                  KNDeadline deadline, bool* transportFailed) {
  if (transportFailed) *transportFailed = false;
  if (request.empty()) return kKNErrorInvalidArgument;  // not encodable (invalid UTF-8)
  auto brokerGone = [&](std::string reason) {
    if (transportFailed) *transportFailed = true;
    return failWithReason(kKNErrorBrokerUnreachable, std::move(reason));
  };
  limitSends(fd, deadline);
  const bool written = writeFrame(fd, request);
  const int writeError = errno;
  unlimitSends(fd);
  if (!written)
    return brokerGone(timedOut(writeError) ? noReplyReason() : systemErrorText(writeError));

  std::vector<uint8_t> body;
  bool oversize = false;
  switch (readReplyWithin(fd, body, deadline, &oversize)) {
    case ReplyRead::Done: break;
    case ReplyRead::End: return brokerGone("the broker closed the connection");
    case ReplyRead::Failed: return brokerGone(systemErrorText(errno));
    case ReplyRead::TimedOut: return brokerGone(noReplyReason());
  }
  if (oversize) {
    if (transportFailed) *transportFailed = true;  // the stream cannot be followed
    return kKNErrorProtocol;
  }
  auto decoded = decodeBrokerReply(body);
  if (!decoded) return kKNErrorProtocol;
  *reply = std::move(*decoded);
  rememberErrorText(*reply);
  return reply->result;
}

std::optional<std::string> rememberedErrorText(KNError code) {
  MutexLock lock(gErrorTextMutex);
  auto it = gErrorTexts.find(code);
  if (it == gErrorTexts.end()) return std::nullopt;
  return it->second;
}
