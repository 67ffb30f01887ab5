// tqh-plist: converts property lists between the binary form on the wire
// and the JSON form people read and write (docs/plist-json.md), and prints
// the text form of the message a binary property list holds. For debugging
// captures and writing test messages.
//
//   tqh-plist json [FILE]       binary property list -> JSON on standard output
//   tqh-plist bplist [FILE]     JSON document -> binary property list on standard output
//   tqh-plist describe [FILE]   the message's text form
//
// FILE absent or "-" reads standard input. Status 0 on success, 1 for input
// that cannot be converted (one line on standard error says why), 2 for a
// wrong command line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "message/TQMessage.h"
#include "platform/plist/BinaryPlist.h"
#include "tools/common/PlistJson.h"
#include "tools/common/ToolCommandLine.h"

namespace {

// Inputs past this size are refused rather than read into memory.
constexpr size_t kMaxInputBytes = size_t{128} << 20;

constexpr const char* kName = "tqh-plist";

constexpr const char* kUsage =
    "usage: tqh-plist json [FILE]       binary property list to JSON\n"
    "       tqh-plist bplist [FILE]     JSON to binary property list\n"
    "       tqh-plist describe [FILE]   text form of the message in a binary property list\n"
    "       tqh-plist --help | --version\n"
    "FILE absent or \"-\": standard input. Output goes to standard output.\n"
    "Exit status: 0 done; 1 input that cannot be converted; 2 a wrong command line.\n";

// One line on standard error, line breaks in the reason flattened so that
// the message stays one line whatever the input held.
int failWith(const std::string& source, const std::string& reason) {
  std::string line = "tqh-plist: " + source + ": " + reason;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

bool readAll(int fd, std::vector<uint8_t>& out, std::string& error) {
  uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > kMaxInputBytes) {
      error = "input larger than " + std::to_string(kMaxInputBytes) + " bytes";
      return false;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

bool writeAll(const void* data, size_t size) {
  return std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0;
}

const char* typeName(PlistType type) {
  switch (type) {
    case PlistType::Boolean: return "a boolean";
    case PlistType::Integer: return "an integer";
    case PlistType::Real: return "a real";
    case PlistType::Date: return "a date";
    case PlistType::Data: return "byte data";
    case PlistType::String: return "a string";
    case PlistType::Array: return "an array";
    case PlistType::Dictionary: return "a dictionary";
  }
  return "an unknown value";
}

constexpr const char* kNotBinary = "not a binary property list (bad magic, or damaged or truncated data)";

int toJson(const std::string& source, const std::vector<uint8_t>& input) {
  Plist value = readBinaryPlist(input);
  if (!value) return failWith(source, kNotBinary);
  std::string error;
  auto text = plistToJsonText(value, error, 2);
  if (!text) return failWith(source, error);
  *text += '\n';
  if (!writeAll(text->data(), text->size())) return failWith("standard output", std::strerror(errno));
  return 0;
}

int toBinary(const std::string& source, const std::vector<uint8_t>& input) {
  std::string error;
  Plist value = plistFromJsonText(
      std::string_view(reinterpret_cast<const char*>(input.data()), input.size()), error);
  if (!value) return failWith(source, error);
  auto bytes = writeBinaryPlist(value);
  if (!bytes) return failWith(source, "cannot be written as a binary property list");
  if (!writeAll(bytes->data(), bytes->size())) return failWith("standard output", std::strerror(errno));
  return 0;
}

int describe(const std::string& source, const std::vector<uint8_t>& input) {
  Plist value = readBinaryPlist(input);
  if (!value) return failWith(source, kNotBinary);
  if (!value->is(PlistType::Dictionary))
    return failWith(source, std::string("holds ") + typeName(value->type()) +
                                ", not a message dictionary");
  std::string text = TQMessage(value).description() + "\n";
  if (!writeAll(text.data(), text.size())) return failWith("standard output", std::strerror(errno));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))
    return toolPrintHelp(kUsage);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return toolPrintVersion(kName);
  if (argc < 2) return toolUsageError(kName, "a command is needed: json, bplist or describe");
  if (argc > 3) return toolUsageError(kName, std::string("too many arguments: ") + argv[3] + (argc > 4 ? " ..." : ""));
  const std::string_view command = argv[1];
  int (*run)(const std::string&, const std::vector<uint8_t>&) = nullptr;
  if (command == "json") run = toJson;
  else if (command == "bplist") run = toBinary;
  else if (command == "describe") run = describe;
  if (!run)
    return toolUsageError(kName, std::string(command.starts_with("-") ? "unknown option \"" : "unknown command \"") +
                                     argv[1] + "\"");

  const bool fromStdin = argc == 2 || std::strcmp(argv[2], "-") == 0;
  const std::string source = fromStdin ? "standard input" : argv[2];
  int fd = STDIN_FILENO;
  if (!fromStdin) {
    fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failWith(source, std::strerror(errno));
  }
  std::vector<uint8_t> input;
  std::string error;
  const bool ok = readAll(fd, input, error);
  if (!fromStdin) close(fd);
  if (!ok) return failWith(source, error);
  return run(source, input);
}
