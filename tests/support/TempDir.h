// The one temporary folder of the tests, tools' tests and benchmarks: made
// fresh under $TMPDIR (else /tmp) and removed with everything in it when the
// object goes, also when the test fails or returns early.
// Header-only, no test framework; owned by one test, any thread may read it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace testsupport {

class TempDir {
 public:
  // `prefix` names the folder for a person looking into /tmp after a crash
  // ("tq-log", "tqh-process-test"). path() is empty when no folder could be
  // made; callers assert on ok() before they use it.
  explicit TempDir(const std::string& prefix = "tq-test") {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data())) _path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!_path.empty()) std::filesystem::remove_all(_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !_path.empty(); }
  const std::string& path() const { return _path; }
  // The path of `name` inside the folder (it need not exist).
  std::string file(const std::string& name) const { return _path + "/" + name; }
  // Writes `text` to `name`, making the folders above it.
  void write(const std::string& name, const std::string& text) const {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path(), ignored);
    std::ofstream(file(name), std::ios::binary) << text;
  }
  // What `name` holds; empty when it is missing.
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string _path;
};

}  // namespace testsupport
