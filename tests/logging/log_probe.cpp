// A small program that logs what its command line says, so that tests can
// run the log call in a fresh process with its own preferences, marker and
// system-log socket. Commands are separated by ";":
//   levels                       print both thresholds on standard error
//   log LEVEL CAT FORMAT ARG...  one log call; CAT is "-" (null), "#N" (an
//                                entry of the category table) or a name;
//                                ARG is i:N u:N f:X s:TEXT obj:TEXT
//                                plist:TEXT bytes:HEX null nullobj
//   count LEVEL                  log two counting objects at LEVEL and print
//                                how often they were described
//   threads T N LEN              T threads log N lines of LEN bytes each
//   drain                        wait for the log queue
//   wait                         say "waiting" on standard error, then read
//                                standard input to its end
//   exit N                       end the process at once with status N
//   last MS TEXT                 a thread logs a line every 0.2 ms; once its first
//                                line is out, TEXT is logged as the line
//                                before the end, and the process ends MS ms
//                                later (an end that takes its time)
//   kill                         end the process with SIGKILL, flushing nothing
// The calls are made from file "/work/src/host/ProbeFile.cpp", function
// "probeFunction", line 77.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/TQLogging.h"
#include "platform/runtime/Process.h"

namespace {

constexpr const char* kFile = "/work/src/host/ProbeFile.cpp";
constexpr const char* kFunction = "probeFunction";
constexpr int kLine = 77;

struct Described {
  std::string text;
  std::string description() const { return text; }
};

struct Counting {
  int* calls;
  std::string description() const {
    ++*calls;
    return "counted";
  }
};

void say(const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(2, line.data(), line.size());
}

// Values that the log arguments refer to; they live until the process ends.
struct ArgStore {
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<std::unique_ptr<Described>> objects;
  std::vector<Plist> plists;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> bytes;

  TQLogArg make(const std::string& token) {
    const std::string value =
        token.find(':') == std::string::npos ? "" : token.substr(token.find(':') + 1);
    const std::string kind = token.substr(0, token.find(':'));
    if (kind == "i") return TQLogArg(static_cast<int64_t>(std::stoll(value)));
    if (kind == "u") return TQLogArg(static_cast<uint64_t>(std::stoull(value)));
    if (kind == "f") return TQLogArg(std::stod(value));
    if (kind == "s") {
      texts.push_back(std::make_unique<std::string>(value));
      return TQLogArg(*texts.back());
    }
    if (kind == "obj") {
      objects.push_back(std::make_unique<Described>(Described{value}));
      return TQLogArg(*objects.back());
    }
    if (kind == "plist") {
      plists.push_back(PlistValue::string(value));
      return TQLogArg(plists.back());
    }
    if (kind == "bytes") {
      auto b = std::make_unique<std::vector<uint8_t>>();
      for (size_t i = 0; i + 1 < value.size(); i += 2) {
        b->push_back(static_cast<uint8_t>(std::stoi(value.substr(i, 2), nullptr, 16)));
      }
      bytes.push_back(std::move(b));
      return TQLogArg(std::span<const uint8_t>(*bytes.back()));
    }
    if (kind == "nullobj") return TQLogArg(std::shared_ptr<Described>());
    return TQLogArg();
  }
};

const char* category(const std::string& token) {
  static std::vector<std::unique_ptr<std::string>> names;
  if (token == "-") return nullptr;
  if (token.size() > 1 && token[0] == '#') return TQLogCategoryNames[std::stoi(token.substr(1))];
  names.push_back(std::make_unique<std::string>(token));
  return names.back()->c_str();
}

// Goes through TQLog itself, which gathers the arguments for TQLogv.
void logWith(int level, const char* cat, const char* format, const std::vector<TQLogArg>& a) {
  switch (a.size()) {
    case 0: return TQLog(kFile, kFunction, kLine, cat, level, format);
    case 1: return TQLog(kFile, kFunction, kLine, cat, level, format, a[0]);
    case 2: return TQLog(kFile, kFunction, kLine, cat, level, format, a[0], a[1]);
    case 3: return TQLog(kFile, kFunction, kLine, cat, level, format, a[0], a[1], a[2]);
    case 4: return TQLog(kFile, kFunction, kLine, cat, level, format, a[0], a[1], a[2], a[3]);
    case 5: return TQLog(kFile, kFunction, kLine, cat, level, format, a[0], a[1], a[2], a[3], a[4]);
    default:
      return TQLog(kFile, kFunction, kLine, cat, level, format, a[0], a[1], a[2], a[3], a[4], a[5]);
  }
}

void run(const std::vector<std::string>& c, ArgStore& store) {
  if (c.empty()) return;
  if (c[0] == "levels") {
    say("levels " + std::to_string(TQLogGetLogLevel()) + " " +
        std::to_string(TQLogGetOutputLevel()));
  } else if (c[0] == "log" && c.size() >= 4) {
    std::vector<TQLogArg> args;
    for (size_t i = 4; i < c.size(); ++i) args.push_back(store.make(c[i]));
    logWith(std::stoi(c[1]), category(c[2]), c[3].c_str(), args);
  } else if (c[0] == "count" && c.size() == 2) {
    int calls = 0;
    const Counting a{&calls}, b{&calls};
    TQLog(kFile, kFunction, kLine, kTQLogCategoryHost, std::stoi(c[1]), "%@ %@", a, b);
    say("described " + std::to_string(calls));
  } else if (c[0] == "threads" && c.size() == 4) {
    const int threads = std::stoi(c[1]), count = std::stoi(c[2]);
    const size_t length = std::stoul(c[3]);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([t, count, length] {
        const std::string payload(length, static_cast<char>('a' + t % 26));
        for (int i = 0; i < count; ++i) {
          TQLog(kFile, kFunction, kLine, kTQLogCategoryHost, 3, "t%d %d %s", t, i, payload);
        }
      });
    }
    for (std::thread& th : running) th.join();
  } else if (c[0] == "drain") {
    TQLogDrainForTesting();
  } else if (c[0] == "wait") {
    say("waiting");
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
  } else if (c[0] == "exit" && c.size() == 2) {
    exitProcessNow(std::stoi(c[1]));
  } else if (c[0] == "last" && c.size() == 3) {
    static std::atomic<bool> chatting{false};
    std::thread([] {
      for (int i = 0;; ++i) {
        TQLog(kFile, kFunction, kLine, kTQLogCategoryHost, 3, "chatter %d", i);
        chatting.store(true);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }).detach();
    while (!chatting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    TQLogWaiting(TQLogWait::Last, kFile, kFunction, kLine, kTQLogCategoryHost, 3, "%s", c[2]);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(c[1])));
    exitProcessNow(0);
  } else if (c[0] == "kill") {
    ::raise(SIGKILL);
  } else {
    say("unknown command " + c[0]);
    exitProcessNow(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the daemon's own main() does: a reader that has gone away must not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
  ArgStore store;
  std::vector<std::string> command;
  for (int i = 1; i <= argc; ++i) {
    if (i == argc || std::string(argv[i]) == ";") {
      run(command, store);
      command.clear();
    } else {
      command.emplace_back(argv[i]);
    }
  }
  say("done");
  return 0;
}
