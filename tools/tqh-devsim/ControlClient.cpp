/*
 * Joins the words after "ctl" into one newline-terminated command, sends it over a Unix stream
 * socket and reads the reply line by line. The first reply line decides what follows: an error
 * goes to standard error, a bare "ok" prints nothing, "ok" with a line count opens a listing that
 * must close with "end", and other text after "ok" is printed as it stands. The whole command is
 * written before reading starts, and the socket is closed on each path that opened it.
 */
#include "tools/tqh-devsim/ControlClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/wire/FrameIO.h"
#include "tools/common/PrintableText.h"
#include "tools/common/ToolCommandLine.h"
#include "tools/tqh-devsim/ControlCommands.h"
#include "tools/tqh-devsim/DevsimOptions.h"

namespace {

// One line on standard error; what the daemon or the command line brought
// is shown printable.
void complain(const std::string& text) {
  std::fprintf(stderr, "tqh-devsim: %s\n", printableText(text).c_str());
  std::fflush(stderr);
}

// Reads lines from the daemon's socket.
class LineReader {
 public:
  explicit LineReader(int fd) : _fd(fd) {}
  // The next line without its newline; nullopt when the stream ends first.
  std::optional<std::string> next() {
    for (;;) {
      // The search resumes at _scanned, so a long line that arrives in many chunks is not searched
      // from its start each time: with "abc" pending and no newline, the next search begins at
      // offset 3.
      if (const size_t newline = _pending.find('\n', _scanned); newline != std::string::npos) {
        std::string line = _pending.substr(0, newline);
        _pending.erase(0, newline + 1);
        // What is left after the erase may already hold further whole lines, so it must be
        // searched from its beginning.
        _scanned = 0;
        return line;
      }
      _scanned = _pending.size();
      char chunk[64 * 1024];
      const ssize_t n = read(_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // A read error ends the stream like a normal close. Text still pending without its newline
      // is dropped, so a cut-off line is not taken for a whole one.
      if (n <= 0) return std::nullopt;
      _pending.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  const int _fd;
  std::string _pending;
  size_t _scanned = 0;
};

// "N lines" (or "1 line") of a listing's first reply line, or nullopt.
// Either word goes with any count, so that daemons before the singular
// are understood too.
std::optional<size_t> listingCount(const std::string& text) {
  // The word is compared through to the end of the text: "12 lines" gives 12, while "12 lines
  // more" or "12" is no listing and gets printed as plain text.
  const size_t space = text.find(' ');
  if (space == std::string::npos || space == 0) return std::nullopt;
  if (const std::string word = text.substr(space); word != " lines" && word != " line")
    return std::nullopt;
  size_t count = 0;
  for (size_t i = 0; i < space; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    count = count * 10 + static_cast<size_t>(text[i] - '0');
  }
  return count;
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int runControlClient(const std::vector<std::string>& args) {
  std::string path;
  std::vector<std::string> words;
  std::string error;
  bool help = false;
  if (!parseControlClientOptions(args, path, words, error, &help))
    return toolUsageError("tqh-devsim ctl", error);
  if (help) {
    std::string text = kControlClientUsage;
    for (const std::string& usage : controlCommandUsages()) text += "  " + usage + "\n";
    return toolPrintHelp(text);
  }
  std::string line;
  for (const std::string& word : words) {
    // The protocol ends a command at the newline, so a break inside a word would split it in two.
    if (word.find('\n') != std::string::npos || word.find('\r') != std::string::npos) {
      complain("a command may not contain a line break");
      return kControlRefused;
    }
    line += (line.empty() ? "" : " ") + word;
  }

  sockaddr_un address{};
  // The path must leave room for the terminating zero, which the zeroed address supplies.
  if (path.size() >= sizeof address.sun_path) {
    complain("control socket path is too long: " + path);
    return kControlUnreachable;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    complain("cannot reach the daemon at " + path + ": " + std::strerror(errno));
    // Closed only after the message, because close may change errno.
    if (fd >= 0) close(fd);
    return kControlUnreachable;
  }
  line += "\n";
  if (!writeFully(fd, reinterpret_cast<const uint8_t*>(line.data()), line.size())) {
    complain("cannot send to the daemon at " + path + ": " + std::strerror(errno));
    close(fd);
    return kControlUnreachable;
  }
  shutdown(fd, SHUT_WR);  // one command a run

  LineReader reader(fd);
  const auto lost = [&] {
    complain("the daemon at " + path + " closed the connection before its reply was complete");
    close(fd);
    return kControlUnreachable;
  };
  const auto reply = reader.next();
  if (!reply) return lost();
  int status = kControlOk;
  if (reply->starts_with("error")) {
    // "error " is six characters long; a reply without text after it is shown as the word itself.
    complain(reply->size() > 6 ? reply->substr(6) : std::string("error"));
    status = kControlRefused;
  } else if (*reply == "ok") {
  } else if (reply->starts_with("ok ")) {
    const std::string text = reply->substr(3);
    if (const auto count = listingCount(text)) {
      for (size_t i = 0; i < *count; ++i) {
        const auto item = reader.next();
        if (!item) return lost();
        printLine(*item);
      }
      const auto end = reader.next();
      if (!end || *end != "end") return lost();
    } else {
      printLine(text);
    }
  } else {
    complain("the daemon's reply is not understood: " + *reply);
    status = kControlUnreachable;
  }
  close(fd);
  std::fflush(stdout);
  return status;
}
