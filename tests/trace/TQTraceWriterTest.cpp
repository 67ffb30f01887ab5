// The trace's writer: a file that does not keep up costs lines, never the
// caller's time, and the loss is said in the file, in its place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "trace/TQTraceWriter.h"

namespace {

// A scratch folder of the test's own, removed also when the test fails.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/tqh-trace-test.XXXXXX";
    if (mkdtemp(pattern)) _path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!_path.empty()) std::filesystem::remove_all(_path, ec);
  }
  const std::string& path() const { return _path; }

 private:
  std::string _path;
};

std::vector<nlohmann::json> readLines(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(TQTraceWriter, AFileThatDoesNotKeepUpDropsLinesAndSaysHowMany) {
  ScratchFolder folder;
  ASSERT_FALSE(folder.path().empty());
  // A FIFO that nobody reads yet: the writer's open waits, so the buffer
  // fills and the rest is dropped while the callers go on.
  const std::string fifo = folder.path() + "/trace";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::unique_ptr<TQTraceWriter> writer = TQTraceWriter::start(fifo, 4096);
  ASSERT_TRUE(writer);
  constexpr int kLines = 1000;
  const auto before = std::chrono::steady_clock::now();
  for (int i = 1; i <= kLines; ++i) writer->push("parent-message", ",\"p\":" + std::to_string(i));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::seconds(2)) << "the pushes waited for the file";
  EXPECT_GT(writer->droppedLines(), 0u);

  const int reader = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(writer->finish(std::chrono::seconds(10)));
  writer.reset();  // closes the file: the reader sees its end
  const std::vector<nlohmann::json> lines = readLines(reader);
  close(reader);

  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front()["t"], 0);
  uint64_t kept = 0;
  uint64_t dropped = 0;
  int64_t lastT = 0;
  int64_t lastP = 0;
  for (const auto& line : lines) {
    EXPECT_GE(line["t"].get<int64_t>(), lastT) << line;
    lastT = line["t"].get<int64_t>();
    if (line["ev"] == "trace-dropped") {
      dropped += line["lines"].get<uint64_t>();
    } else {
      ASSERT_EQ(line["ev"], "parent-message");
      EXPECT_EQ(line["p"].get<int64_t>(), lastP + 1) << "the kept lines are the first ones, in order";
      lastP = line["p"].get<int64_t>();
      ++kept;
    }
  }
  EXPECT_EQ(lines.back()["ev"], "trace-dropped");
  EXPECT_EQ(kept + dropped, static_cast<uint64_t>(kLines));
}

TEST(TQTraceWriter, LinesPushedAfterALossComeAfterItsCount) {
  ScratchFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string fifo = folder.path() + "/trace";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::unique_ptr<TQTraceWriter> writer = TQTraceWriter::start(fifo, 512);
  ASSERT_TRUE(writer);
  for (int i = 0; i < 100; ++i) writer->push("search", "");
  const int reader = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Once the writer has taken the first batch and the count, later lines
  // follow the count.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  char buffer[4096];
  while (text.find("trace-dropped") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = read(reader, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  writer->push("end", ",\"queued\":0");
  EXPECT_TRUE(writer->finish(std::chrono::seconds(10)));
  writer.reset();
  for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(reader);
  const size_t lost = text.find("\"ev\":\"trace-dropped\"");
  const size_t end = text.find("\"ev\":\"end\"");
  ASSERT_NE(lost, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(lost, end);
}

}  // namespace
