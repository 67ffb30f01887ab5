// Child side of the parent link: the pipe handling of TQProcessLinkRunChild
// and the sender that the host calls from its main thread.

#include "platform/processlink/TQProcessLink.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "platform/processlink/ChildPipes.h"
#include "platform/processlink/ProcessLinkDiagnostics.h"
#include "platform/processlink/ProcessLinkReader.h"
#include "platform/wire/FrameIO.h"

namespace {

// The write pipe while a link is open. Senders hold it while they write, so
// the descriptor stays open (and is not reused for another file) until the
// last of them is done, even after the link has ended.
class WriteChannel {
 public:
  explicit WriteChannel(int fd) : _fd(fd) {}
  ~WriteChannel() { close(_fd); }
  WriteChannel(const WriteChannel&) = delete;
  WriteChannel& operator=(const WriteChannel&) = delete;

  // Whole frames only: one writer at a time. On failure `error` is errno.
  bool write(const std::vector<uint8_t>& body, int& error) {
    std::lock_guard<std::mutex> hold(_writing);
    if (writeFrame(_fd, body)) return true;
    error = errno;
    return false;
  }

 private:
  const int _fd;
  std::mutex _writing;
};

enum class LinkState { Idle, Opening, Open };
// How the latest link went, for TQProcessLinkWaitUntilOpen.
enum class LinkOutcome { Pending, Opened, EndedUnopened };

// The process's one link, shared by the thread in TQProcessLinkRunChild and
// every sender. Never destroyed: senders may still run while the process exits.
struct LinkShared {
  std::mutex mutex;
  std::condition_variable changed;
  LinkState state = LinkState::Idle;      // guarded by mutex
  std::shared_ptr<WriteChannel> channel;  // guarded by mutex; set while Open
  LinkOutcome outcome = LinkOutcome::Pending;  // guarded by mutex
};

LinkShared& sharedLink() {
  static LinkShared* const shared = new LinkShared;
  return *shared;
}

void setState(LinkState state, std::shared_ptr<WriteChannel> channel) {
  LinkShared& shared = sharedLink();
  {
    std::lock_guard<std::mutex> hold(shared.mutex);
    shared.state = state;
    shared.channel = std::move(channel);
    if (state == LinkState::Open) shared.outcome = LinkOutcome::Opened;
    if (state == LinkState::Idle && shared.outcome == LinkOutcome::Pending) shared.outcome = LinkOutcome::EndedUnopened;
  }
  shared.changed.notify_all();
}

}  // namespace

int TQProcessLinkRunChild(const char* readPipe, const char* writePipe,
                          TQProcessLinkMessageCallback callback, void* context) {
  LinkShared& shared = sharedLink();
  {
    std::lock_guard<std::mutex> hold(shared.mutex);
    if (shared.state != LinkState::Idle) {
      processLinkDiagnoseWithoutWaiting("a parent link is already running in this process");
      return kTQProcessLinkBusy;
    }
    shared.state = LinkState::Opening;
    shared.outcome = LinkOutcome::Pending;
  }
  const char* missing = readPipe == nullptr ? "read" : writePipe == nullptr ? "write" : nullptr;
  if (callback == nullptr || missing != nullptr) {
    if (callback == nullptr) {
      processLinkDiagnoseWithoutWaiting("no message callback given; the link ends");
    } else {
      processLinkDiagnoseWithoutWaiting("no %s pipe given; the link ends", missing);
    }
    setState(LinkState::Idle, nullptr);
    return kTQProcessLinkOpenFailed;
  }
  int readFd = -1;
  int writeFd = -1;
  switch (openChildPipes(readPipe, writePipe, readFd, writeFd)) {
    case ChildPipesOpened::Open:
      break;
    case ChildPipesOpened::Failed:
      setState(LinkState::Idle, nullptr);
      return kTQProcessLinkOpenFailed;
    case ChildPipesOpened::ParentGone:
      setState(LinkState::Idle, nullptr);
      return kTQProcessLinkParentGone;
  }
  setState(LinkState::Open, std::make_shared<WriteChannel>(writeFd));
  const int result = processLinkReadFrames(readFd, callback, context);
  close(readFd);
  // A sender still writing keeps the write pipe open until it is done.
  setState(LinkState::Idle, nullptr);
  return result;
}

bool TQProcessLinkWaitUntilOpen() {
  LinkShared& shared = sharedLink();
  std::unique_lock<std::mutex> hold(shared.mutex);
  shared.changed.wait(hold, [&shared] { return shared.outcome != LinkOutcome::Pending; });
  return shared.outcome == LinkOutcome::Opened;
}

int TQProcessLinkSendMessageToParent(const Plist& dictionary) {
  if (!dictionary || !dictionary->is(PlistType::Dictionary)) {
    processLinkDiagnose("a message for the parent is not a dictionary; dropped");
    return kTQProcessLinkInvalid;
  }
  std::vector<uint8_t> body;
  if (!writeBinaryPlist(dictionary, body)) {
    processLinkDiagnose("a message for the parent cannot be encoded as a property list; dropped");
    return kTQProcessLinkInvalid;
  }
  if (body.size() > kMaxFrameBody) {
    processLinkDiagnose("a message for the parent takes %zu bytes, above the frame limit of %u; "
                        "dropped",
                        body.size(), kMaxFrameBody);
    return kTQProcessLinkTooLarge;
  }
  std::shared_ptr<WriteChannel> channel;
  {
    LinkShared& shared = sharedLink();
    std::unique_lock<std::mutex> hold(shared.mutex);
    shared.changed.wait_for(hold, std::chrono::milliseconds(kTQProcessLinkSendOpenWaitMs),
                            [&shared] { return shared.state != LinkState::Opening; });
    channel = shared.channel;
  }
  if (!channel) {
    processLinkDiagnose("no parent link is open; a message for the parent was dropped");
    return kTQProcessLinkNotConnected;
  }
  int error = 0;
  if (!channel->write(body, error)) {
    processLinkDiagnose("a message for the parent was lost: %s", strerror(error));
    return kTQProcessLinkWriteFailed;
  }
  return kTQProcessLinkSent;
}
