// tqh-soak: the chaos soak of tqh. Starts tqh-devsim and tqh, plays the
// parent and the device's sync service from a seeded random schedule for a
// bounded time, checks the system's invariants and prints them with the
// run's totals and its seed.
//
//   tqh-soak [--seconds N] [--seed N] [--tqh PATH] [--devsim PATH]
//            [--retry-ms N] [--rss-limit-mib N] [--log-level N] [--in-flight-kib N]
//            [--library | --no-library] [--keep]
//
// Exit status: 0 every invariant held; 1 one did not; 2 the soak could not
// run, or a wrong command line.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "tools/common/ToolCommandLine.h"
#include "tools/tqh-soak/SoakRun.h"

namespace {

// Turns the command line into a SoakOptions and hands it to runSoak, whose result becomes the exit
// status. Defaults come first: a fresh seed, and paths to tqh and tqh-devsim worked out from where
// this executable lies. The arguments are then read left to right and overwrite them, so the last
// of a repeated option wins. A bad argument returns before runSoak, so no run starts on half-read
// options.
constexpr const char* kName = "tqh-soak";

// The ranges given here for --retry-ms and --log-level are enforced by separate checks in main;
// change both together.
constexpr const char* kUsage =
    "usage: tqh-soak [--seconds N] [--seed N] [--tqh PATH] [--devsim PATH] [--retry-ms N]\n"
    "                [--rss-limit-mib N] [--log-level N] [--in-flight-kib N]\n"
    "                [--library | --no-library] [--keep]\n"
    "       tqh-soak --help | --version\n"
    "\n"
    "Runs tqh-devsim, tqh and a parent under a seeded random schedule of load and\n"
    "faults, then checks what must hold and prints the run's totals and seed.\n"
    "\n"
    "  --seconds N          length of the random schedule (default 60)\n"
    "  --seed N             the seed; without it one is drawn and printed\n"
    "  --tqh PATH           tqh (default: the one of this build tree)\n"
    "  --devsim PATH        tqh-devsim (default: the one of this build tree)\n"
    "  --retry-ms N         TQ_TEST_RETRY_MS for tqh, 0 to 5000 (default 100)\n"
    "  --rss-limit-mib N    bound on tqh's resident memory (default 64)\n"
    "  --log-level N        TQOutputLevel for tqh's log file, 0 to 7 (default 6)\n"
    "  --in-flight-kib N    TQInFlightLimit for tqh, in KiB (default: tqh's own)\n"
    "  --library, --no-library  with or without --library (default: the seed decides)\n"
    "  --keep               keep the run's folder also when every invariant held\n"
    "\n"
    "Exit status: 0 every invariant held; 1 one did not; 2 the soak could not\n"
    "run, or a wrong command line.\n";

// The options that take a value.
const std::set<std::string_view> kValued = {"--seconds",   "--seed",         "--tqh",
                                            "--devsim",    "--retry-ms",     "--rss-limit-mib",
                                            "--log-level", "--in-flight-kib"};

// The folder of the running executable, without a trailing slash. When the link cannot be read it
// falls back to argv[0], and a name without a slash gives ".".
std::string folderOfSelf(const char* argv0) {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink writes no terminating NUL, so the string is built from the returned length.
  const std::string self = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string(argv0);
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

// A short or failed read falls back to the steady clock mixed with the process id, so a seed is
// always produced.
uint64_t freshSeed() {
  uint64_t seed = 0;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || read(fd, &seed, sizeof seed) != static_cast<ssize_t>(sizeof seed))
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           static_cast<uint64_t>(getpid());
  if (fd >= 0) close(fd);
  // Short enough to type again.
  return seed % 1000000000000ull;
}

// Accepts only text that strtod consumes whole: "2.5" passes, while "", "5x" and "-1" fail. NaN
// fails too, since it compares false with 0.
bool number(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && end && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  SoakOptions options;
  options.seed = freshSeed();
  const std::string self = folderOfSelf(argv[0]);
  // From /b/tools/tqh-soak this resolves to /b/host/tqh, so the default depends on the layout of
  // the build tree.
  options.tqh = self + "/../../host/tqh";
  options.devsim = self + "/../tqh-devsim/tqh-devsim";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return toolPrintHelp(kUsage);
    if (arg == "--version") return toolPrintVersion(kName);
    if (arg == "--library" || arg == "--no-library") {
      options.library = arg == "--library" ? 1 : 0;
      continue;
    }
    if (arg == "--keep") {
      options.keep = true;
      continue;
    }
    // Tested before a value is looked for, so an unknown last option is reported as unknown and
    // not as lacking a value.
    if (!kValued.contains(arg))
      return toolUsageError(
          kName,
          (arg.starts_with("-") ? "unknown option " : "unexpected argument ") + std::string(arg));
    if (i + 1 >= argc) return toolUsageError(kName, std::string(arg) + " needs a value");
    // Whatever follows is taken as the value, even when it looks like an option.
    const std::string value = argv[++i];
    double n = 0;
    bool ok = true;
    if (arg == "--tqh") {
      options.tqh = value;
    } else if (arg == "--devsim") {
      options.devsim = value;
    } else if (arg == "--seconds") {
      ok = number(value, n) && n > 0;
      options.seconds = n;
    } else if (arg == "--seed") {
      char* end = nullptr;
      // Not parsed through number(): a double cannot hold every 64-bit integer exactly, and a
      // rounded seed would replay another schedule.
      options.seed = std::strtoull(value.c_str(), &end, 10);
      // The empty check is needed because strtoull stops at the terminator of an empty string as
      // well.
      ok = !value.empty() && *end == '\0';
    } else if (arg == "--retry-ms") {
      ok = number(value, n) && n <= 5000;
      options.retryMs = static_cast<long>(n);
    } else if (arg == "--rss-limit-mib") {
      ok = number(value, n) && n >= 1;
      // Multiplied before the cast, so a fraction counts: 1.5 MiB becomes 1536 KiB.
      options.rssLimitKiB = static_cast<long>(n * 1024);
    } else if (arg == "--log-level") {
      ok = number(value, n) && n <= 7;
      options.outputLevel = static_cast<int>(n);
    } else if (arg == "--in-flight-kib") {
      // The upper bound, 16777216 KiB, is 16 GiB.
      ok = number(value, n) && n >= 1 && n <= 16 * 1024 * 1024;
      options.inFlightKiB = static_cast<long>(n);
    }
    if (!ok) return toolUsageError(kName, std::string(arg) + " " + value + " is not a valid value");
  }
  return runSoak(options);
}
