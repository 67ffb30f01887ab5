// The trace's writer: a file that does not keep up costs lines, never the
// caller's time, and the loss is said in the file, in its place; a file it
// cannot open without waiting, or that refuses its writes, is said once on
// standard error and holds neither the writer nor the trace's end.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/RuntimeFixtures.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"
#include "trace/TQTraceStateSignal.h"
#include "trace/TQTraceWriter.h"

namespace {

std::vector<nlohmann::json> readLines(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));  // empty: the FIFO's filler
  return lines;
}

// A FIFO at `path` with a reader that does not read yet, full already (of
// empty lines): the writer's first write waits. The reader's descriptor,
// blocking, or -1.
int fifoWithIdleReader(const std::string& path) {
  if (mkfifo(path.c_str(), 0600) != 0) return -1;
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) return -1;
  (void)fcntl(reader, F_SETPIPE_SZ, 4096);
  const int filler = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (filler >= 0) {
    const std::string lines(4096, '\n');
    while (write(filler, lines.data(), lines.size()) > 0) {
    }
    close(filler);
  }
  (void)fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
  return reader;
}

// Waits up to 10 s for this process to hold `path` open twice: the test's
// reader and the writer thread's file. A reader that read before the writer
// has opened would see the end of the FIFO.
bool waitForTheWriterToOpen(const std::string& path) {
  return testsupport::sleepUntil(
      [&] {
        int opened = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
          std::error_code linkError;
          opened += std::filesystem::read_symlink(entry.path(), linkError) == path;
        }
        return opened >= 2;
      },
      10, std::chrono::milliseconds(2));
}

// What the code under test writes to standard error while this lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path) : _path(path) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    _saved = dup(STDERR_FILENO);
    if (file >= 0) {
      dup2(file, STDERR_FILENO);
      close(file);
    }
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    std::string out;
    const int fd = open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    return out;
  }

 private:
  void restore() {
    if (_saved < 0) return;
    dup2(_saved, STDERR_FILENO);
    close(_saved);
    _saved = -1;
  }
  std::string _path;
  int _saved = -1;
};

// One read from a FIFO reader, up to 10 s for the writer to have opened the
// FIFO and written to it: until then a read finds no writer and answers 0.
ssize_t readOnceWritten(int reader, char* buffer, size_t size) {
  ssize_t n = 0;
  testsupport::sleepUntil(
      [&] {
        n = read(reader, buffer, size);
        return n != 0;
      },
      10, std::chrono::milliseconds(5));
  return n;
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(TQTraceWriter, AFileThatDoesNotKeepUpDropsLinesAndSaysHowMany) {
  testsupport::TempDir folder("tqh-trace-test");
  ASSERT_FALSE(folder.path().empty());
  // A FIFO whose reader does not read yet: the writer's writes wait, so
  // the buffer fills and the rest is dropped while the callers go on.
  const std::string fifo = folder.path() + "/trace";
  const int reader = fifoWithIdleReader(fifo);
  ASSERT_GE(reader, 0);
  std::unique_ptr<TQTraceWriter> writer = TQTraceWriter::start(fifo, 4096);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(waitForTheWriterToOpen(fifo));
  constexpr int kLines = 1000;
  const auto before = std::chrono::steady_clock::now();
  for (int i = 1; i <= kLines; ++i) writer->push("parent-message", ",\"p\":" + std::to_string(i));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::seconds(2)) << "the pushes waited for the file";
  EXPECT_GT(writer->droppedLines(), 0u);

  // The reader reads now, to the file's end.
  std::vector<nlohmann::json> lines;
  std::thread reading([&] { lines = readLines(reader); });
  EXPECT_TRUE(writer->finish(std::chrono::seconds(10)));
  writer.reset();  // closes the file: the reader sees its end
  reading.join();
  close(reader);

  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front()["t"], 0);
  uint64_t kept = 0;
  uint64_t dropped = 0;
  int64_t lastT = 0;
  int64_t lastP = 0;
  int64_t droppedSinceLastP = 0;
  for (const auto& line : lines) {
    EXPECT_GE(line["t"].get<int64_t>(), lastT) << line;
    lastT = line["t"].get<int64_t>();
    if (line["ev"] == "trace-dropped") {
      dropped += line["lines"].get<uint64_t>();
      droppedSinceLastP += line["lines"].get<int64_t>();
    } else {
      ASSERT_EQ(line["ev"], "parent-message");
      // In order, and each gap is the count said in its place.
      EXPECT_EQ(line["p"].get<int64_t>(), lastP + droppedSinceLastP + 1)
          << "a loss not said where it was";
      lastP = line["p"].get<int64_t>();
      droppedSinceLastP = 0;
      ++kept;
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(kept + dropped, static_cast<uint64_t>(kLines));
}

TEST(TQTraceWriter, LinesPushedAfterALossComeAfterItsCount) {
  testsupport::TempDir folder("tqh-trace-test");
  ASSERT_FALSE(folder.path().empty());
  const std::string fifo = folder.path() + "/trace";
  const int reader = fifoWithIdleReader(fifo);
  ASSERT_GE(reader, 0);
  std::unique_ptr<TQTraceWriter> writer = TQTraceWriter::start(fifo, 512);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(waitForTheWriterToOpen(fifo));
  for (int i = 0; i < 100; ++i) writer->push("search", "");
  // Once the writer has written every line pushed so far or its count,
  // later lines follow the counts.
  const auto accounted = [](const std::string& text) {
    uint64_t lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line.back() != '}')
        continue;  // the FIFO's filler, or a line not yet whole
      const nlohmann::json parsed = nlohmann::json::parse(line);
      lines += parsed["ev"] == "trace-dropped" ? parsed["lines"].get<uint64_t>() : 1;
    }
    return lines;
  };
  std::string text;
  char buffer[4096];
  bool ended = false;  // the FIFO ended or failed before every line was accounted for
  testsupport::pollUntil([&] { return ended || accounted(text) >= 100; }, 10,
                         [&](double) {
                           const ssize_t n = readOnceWritten(reader, buffer, sizeof buffer);
                           if (n > 0) text.append(buffer, static_cast<size_t>(n));
                           ended = n <= 0;
                         });
  ASSERT_EQ(accounted(text), 100u);
  writer->push("end", ",\"queued\":0");
  EXPECT_TRUE(writer->finish(std::chrono::seconds(10)));
  writer.reset();
  for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(reader);
  const size_t lost = text.rfind("\"ev\":\"trace-dropped\"");
  const size_t end = text.find("\"ev\":\"end\"");
  ASSERT_NE(lost, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(lost, end);
}

// Files the writer cannot use: it says so once, with the reason, costs the
// callers nothing, and its end (finish, then the thread's) does not wait
// for them. A FIFO that no process reads would have held the writer in its
// open for good.
TEST(TQTraceWriter, AFileThatCannotBeOpenedAtOnceIsSaidOnceAndHoldsNothing) {
  testsupport::TempDir folder("tqh-trace-test");
  ASSERT_FALSE(folder.path().empty());
  const std::string fifo = folder.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir((folder.path() + "/folder").c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  for (const Case& c : {Case{fifo, "it is a FIFO that no process reads"},
                        Case{folder.path() + "/missing/trace", "No such file or directory"},
                        Case{folder.path() + "/folder", "Is a directory"}}) {
    SCOPED_TRACE(c.path);
    CapturedStderr errors(folder.path() + "/stderr");
    std::unique_ptr<TQTraceWriter> writer = TQTraceWriter::start(c.path, 4096);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 100; ++i) writer->push("search", "");
    EXPECT_TRUE(writer->finish(std::chrono::seconds(10)))
        << "the end waited for a file that cannot be used";
    writer.reset();
    EXPECT_EQ(errors.text(), "TQTrace: cannot open " + c.path + ": " + c.reason + "\n");
  }
}

// The files the trace does take: one it makes is its user's alone (0600,
// whatever the umask allows beyond that), and one of its user's own without
// group or other permission bits is appended to, its first bytes kept.
TEST(TQTraceWriter, AFileItMakesIsItsUsersAloneAndOneOfItsOwnIsAppendedTo) {
  testsupport::TempDir folder("tqh-trace-test");
  ASSERT_FALSE(folder.path().empty());
  const std::string made = folder.path() + "/made";
  const std::string kept = folder.path() + "/kept";
  {
    const int file = open(kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "first\n", 6), 6);
    close(file);
  }
  const mode_t umaskBefore = umask(0);  // the most a umask lets through
  for (const std::string& path : {made, kept}) {
    SCOPED_TRACE(path);
    CapturedStderr errors(folder.path() + "/stderr");
    std::unique_ptr<TQTraceWriter> writer = TQTraceWriter::start(path, 4096);
    ASSERT_TRUE(writer);
    writer->push("search", "");
    EXPECT_TRUE(writer->finish(std::chrono::seconds(10)));
    writer.reset();
    EXPECT_EQ(errors.text(), "");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text(4096, '\0');
    text.resize(static_cast<size_t>(std::max<ssize_t>(read(fd, text.data(), text.size()), 0)));
    close(fd);
    const std::string lead = path == kept ? "first\n" : "";
    EXPECT_TRUE(text.starts_with(lead + "{\"t\":0,\"ev\":\"search\"}\n")) << text;
  }
  umask(umaskBefore);
}

// The trace's end comes from the thread that saw the parent link end while
// other threads still trace: whatever they push, the last line stays last.
TEST(TQTraceWriter, NoLineOfAnotherThreadComesAfterTheLastLine) {
  testsupport::TempDir folder("tqh-trace-test");
  ASSERT_FALSE(folder.path().empty());
  const std::string path = folder.path() + "/trace";
  std::unique_ptr<TQTraceWriter> writer = TQTraceWriter::start(path, 1 << 20);
  ASSERT_TRUE(writer);
  writer->push("start", "");
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t)
    others.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      while (!stop.load()) writer->push("service", "");
    });
  go.store(true);
  writer->pushLast("end", "");
  stop.store(true);
  for (std::thread& other : others) other.join();
  EXPECT_TRUE(writer->finish(std::chrono::seconds(10)));
  writer.reset();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::vector<nlohmann::json> lines = readLines(fd);
  close(fd);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["ev"], "end") << lines.size() << " lines";
}

// While it lives, files this process writes cannot grow beyond `bytes`: a
// write past it fails with EFBIG (its signal ignored), as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    _signal = signal(SIGXFSZ, SIG_IGN);
    _set = getrlimit(RLIMIT_FSIZE, &_before) == 0;
    rlimit limit = _before;
    limit.rlim_cur = bytes;
    _set = _set && setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    if (_set) setrlimit(RLIMIT_FSIZE, &_before);
    signal(SIGXFSZ, _signal);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set() const { return _set; }

 private:
  rlimit _before{};
  bool _set = false;
  sighandler_t _signal = SIG_DFL;
};

// A file that refuses every write (a full disk, a FIFO whose reader has
// gone): the loss is said once on standard error, the lines are counted as
// lost, and the writer waits for new lines instead of trying again and
// again (it used to spin on its own count of lost lines).
TEST(TQTraceWriter, AFileThatRefusesWritesIsSaidOnceAndNotRetriedInALoop) {
  testsupport::TempDir folder("tqh-trace-test");
  ASSERT_FALSE(folder.path().empty());
  const std::string fifo = folder.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A trace file as large as the file size limit below lets it grow.
  constexpr size_t kFull = 8192;
  const std::string full = folder.path() + "/full";
  {
    const int file = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const std::string filler(kFull, '\n');
    ASSERT_EQ(write(file, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    close(file);
  }
  struct Case {
    std::string path;
    bool readerLeaves;  // the FIFO's reader closes once the writer has it open
    std::string reason;
  };
  // As in tqh, a reader gone answers EPIPE instead of ending the process.
  const auto previous = signal(SIGPIPE, SIG_IGN);
  for (const Case& c : {Case{full, false, "File too large"}, Case{fifo, true, "Broken pipe"}}) {
    SCOPED_TRACE(c.path);
    const int reader = c.readerLeaves ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    CapturedStderr errors(folder.path() + "/stderr");
    std::optional<FileSizeLimit> limit;
    if (!c.readerLeaves) {
      limit.emplace(kFull);
      ASSERT_TRUE(limit->set());
    }
    std::unique_ptr<TQTraceWriter> writer = TQTraceWriter::start(c.path, 4096);
    ASSERT_TRUE(writer);
    if (c.readerLeaves) {
      ASSERT_GE(reader, 0);
      // A first line reaches the reader, which then goes.
      (void)fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
      writer->push("search", "");
      char first[256];
      EXPECT_GT(readOnceWritten(reader, first, sizeof first), 0);
      close(reader);
    }
    for (int i = 0; i < 10; ++i) writer->push("search", "");
    testsupport::sleepUntil([&] { return writer->droppedLines() >= 10; }, 10,
                            std::chrono::milliseconds(5));
    EXPECT_GE(writer->droppedLines(), 10u);
    // Nothing new comes: the writer waits.
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(processCpuSeconds() - before, 0.2)
        << "CPU seconds in half a second without new lines";
    writer->push("search", "");
    EXPECT_TRUE(writer->finish(std::chrono::seconds(10)));
    writer.reset();
    limit.reset();
    EXPECT_EQ(errors.text(), "TQTrace: cannot write " + c.path + ": " + c.reason + "\n");
  }
  signal(SIGPIPE, previous);
}

// A thread that cannot start is said on standard error with the system's
// reason: the trace writer's (no trace is made) and the one that answers
// SIGUSR1 (the signal stays blocked, so it cannot end the process).
TEST(TQTraceWriter, ThreadsThatCannotStartSayWhy) {
  testsupport::TempDir folder("tqh-trace-test");
  ASSERT_FALSE(folder.path().empty());
  const std::string path = folder.path() + "/trace.jsonl";
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  std::string said;
  {
    CapturedStderr errors(folder.path() + "/stderr");
    {
      ThreadRefusal refusal;
      EXPECT_EQ(TQTraceWriter::start(path, 4096), nullptr);
      EXPECT_FALSE(TQTraceStartStateOnSignal());
    }
    said = errors.text();
  }
  sigset_t blocked;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &blocked), 0);
  EXPECT_TRUE(sigismember(&blocked, SIGUSR1));
  EXPECT_EQ(
      said,
      "TQTrace: cannot start the writer thread for " + path +
          ": Resource temporarily unavailable\n"
          "tqh: cannot start the thread that answers SIGUSR1: Resource temporarily unavailable; "
          "SIGUSR1 gives no state line\n");
}

}  // namespace
