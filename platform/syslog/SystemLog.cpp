// Client of the local system log. Each entry is one datagram, sent without
// waiting: the socket is non-blocking and addressed on every send, so a log
// daemon that starts or restarts later still gets the entries after it.
#include "platform/syslog/SystemLog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* kDefaultSocket = "/dev/log";
constexpr int kUserFacility = 1;

std::string socketPathFromEnvironment() {
  const char* p = std::getenv("TQ_SYSLOG_SOCKET");
  return (p && *p) ? std::string(p) : std::string(kDefaultSocket);
}

// The program's name: the last component of the executable's path.
std::string programName() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0) {
    std::string path(buf.data(), static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  return "tqh";
}

// "Mmm dd hh:mm:ss" in local time, the day padded with a space.
std::string headerTime() {
  static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = ::time(nullptr);
  struct tm tm {};
  if (!::localtime_r(&now, &tm) || tm.tm_mon < 0 || tm.tm_mon > 11) return "Jan  1 00:00:00";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

SystemLog::SystemLog(std::string_view facility, std::string tag)
    : _facility(facilityCode(facility)),
      _tag(tag.empty() ? programName() : std::move(tag)),
      _socketPath(socketPathFromEnvironment()) {}

SystemLog::~SystemLog() {
  if (_fd >= 0) ::close(_fd);
}

int SystemLog::facilityCode(std::string_view facility) {
  struct Entry {
    const char* name;
    int code;
  };
  static constexpr Entry kFacilities[] = {
      {"kern", 0},      {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},
      {"syslog", 5},    {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},
      {"authpriv", 10}, {"ftp", 11},    {"local0", 16}, {"local1", 17}, {"local2", 18},
      {"local3", 19},   {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23},
  };
  for (const Entry& e : kFacilities) {
    if (facility == e.name) return e.code;
  }
  return kUserFacility;  // "Tenquil" and every name not in the table
}

void SystemLog::write(int severity, std::string_view entry) {
  if (_fd < 0) {
    _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_fd < 0) return;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (_socketPath.size() >= sizeof addr.sun_path) return;  // cannot be addressed: lost
  std::memcpy(addr.sun_path, _socketPath.data(), _socketPath.size());

  if (severity < 0) severity = 0;
  if (severity > 7) severity = 7;
  if (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);

  std::string datagram;
  datagram.reserve(entry.size() + _tag.size() + 48);
  datagram += '<';
  datagram += std::to_string(_facility * 8 + severity);
  datagram += '>';
  datagram += headerTime();
  datagram += ' ';
  datagram += _tag;
  datagram += '[';
  datagram += std::to_string(::getpid());
  datagram += "]: ";
  datagram += entry;

  ssize_t n;
  do {
    n = ::sendto(_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (n < 0 && errno == EINTR);
  // Any other failure (no socket, nobody listening, a full queue) loses the
  // entry; the log's users must never wait on it or see it fail.
}
