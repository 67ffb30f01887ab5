// tqh-plist: converts property lists between the binary form on the wire
// and the JSON form people read and write (docs/plist-json.md), and prints
// the text form of the message a binary property list holds. For debugging
// captures and writing test messages.
//
//   tqh-plist json [--framed] [--lines] [FILE]   binary property list -> JSON on standard output
//   tqh-plist bplist [FILE]                      JSON document -> binary property list on standard
//   output tqh-plist describe [--framed] [FILE]         the message's text form
//
// FILE absent or "-" reads standard input. --framed reads a stream of frames
// (a 4-byte little-endian length, then a body), as on the parent pipes and
// the service connection, and converts each body; --lines (or -c) prints one
// JSON line per message. Status 0 on success, 1 for input that cannot be
// converted (one line on standard error says why, for each frame that
// cannot), 2 for a wrong command line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "message/TQMessage.h"
#include "platform/plist/BinaryPlist.h"
#include "platform/wire/FrameIO.h"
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
    "FILE absent or \"-\": standard input. Output goes to standard output (for bplist\n"
    "not a terminal).\n"
    "json and describe also take:\n"
    "  --framed      the input is a stream of frames (4-byte little-endian length, then\n"
    "                the body), e.g. a capture of a pipe; each body is converted\n"
    "  --lines, -c   json: one line of JSON per message\n"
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

// How the reading commands print: one document or one line per message.
struct Output {
  bool lines = false;
};

// The value in `bytes`, or null with the reader's reason in `error`, and a
// hint where the tool has an answer to what the input is.
Plist readValue(std::span<const uint8_t> bytes, std::string& error) {
  PlistReadError why;
  Plist value = readBinaryPlist(bytes, &why);
  if (value) return value;
  error = why.text;
  if (why.kind == PlistReadError::Kind::Framed) error += " (read it with --framed)";
  if (why.kind == PlistReadError::Kind::Json) error += " (tqh-plist bplist converts JSON)";
  return nullptr;
}

// Prints one value as JSON; false with `error` when it has no JSON form,
// or with errno when standard output fails (`error` empty).
bool printJson(const Plist& value, const Output& output, std::string& error) {
  auto text = plistToJsonText(value, error, output.lines ? -1 : 2);
  if (!text) return false;
  *text += '\n';
  return writeAll(text->data(), text->size());
}

bool printDescription(const Plist& value, const Output&, std::string& error) {
  if (!value->is(PlistType::Dictionary)) {
    error = std::string("holds ") + typeName(value->type()) + ", not a message dictionary";
    return false;
  }
  std::string text = TQMessage(value).description() + "\n";
  return writeAll(text.data(), text.size());
}

using Printer = bool (*)(const Plist&, const Output&, std::string&);

int printOne(const std::string& source, const std::vector<uint8_t>& input, const Output& output,
             Printer print) {
  std::string error;
  Plist value = readValue(input, error);
  if (!value) return failWith(source, error);
  if (!print(value, output, error)) {
    if (error.empty()) return failWith("standard output", std::strerror(errno));
    return failWith(source, error);
  }
  return 0;
}

// Reads frames from `fd` as they come (a capture may be larger than what is
// read into memory whole) and prints each body's value. A body that cannot
// be read or printed is reported with its frame's number and offset and
// the frames after it are still printed; a length past the frame bound,
// or a stream that ends inside a frame, ends the stream (the rest cannot be
// followed). Frames of length 0, which every reader skips, print nothing.
int printFrames(const std::string& source, int fd, const Output& output, Printer print) {
  int status = 0;
  uint64_t offset = 0;
  std::vector<uint8_t> body;
  for (uint64_t number = 1;; ++number) {
    const std::string where =
        "frame " + std::to_string(number) + " at offset " + std::to_string(offset);
    uint8_t head[4];
    const FullRead got = readFully(fd, head, sizeof head);
    if (got.end == FullRead::End::Error)
      return failWith(source, where + ": " + std::strerror(errno));
    if (got.end == FullRead::End::Stream) {
      if (got.bytes == 0) return status;
      return failWith(source, where + ": the stream ends inside the frame's 4-byte length (" +
                                  std::to_string(got.bytes) + " of 4 bytes)");
    }
    const uint32_t length = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 |
                            uint32_t{head[3]} << 24;
    if (length > kMaxFrameBody)
      return failWith(source, where + ": a length of " + std::to_string(length) +
                                  " bytes, more than the " + std::to_string(kMaxFrameBody) +
                                  " allowed; the stream cannot be followed");
    body.resize(length);
    const FullRead rest = readFully(fd, body.data(), length);
    if (rest.end == FullRead::End::Error)
      return failWith(source, where + ": " + std::strerror(errno));
    if (rest.end == FullRead::End::Stream)
      return failWith(source,
                      where + ": the stream ends inside the frame: " + std::to_string(rest.bytes) +
                          " of its " + std::to_string(length) + " bytes are there");
    offset += 4 + uint64_t{length};
    if (length == 0) continue;
    std::string error;
    Plist value = readValue(body, error);
    if (value && print(value, output, error)) continue;
    if (value && error.empty()) return failWith("standard output", std::strerror(errno));
    status = failWith(source, where + ": " + error);
  }
}

int toJson(const std::string& source, const std::vector<uint8_t>& input, const Output& output) {
  return printOne(source, input, output, printJson);
}

// What input that is not JSON is instead, when it is a property list of
// another form, with what converts it; empty for anything else (the JSON
// parser's reason then says where it went wrong).
std::string otherPlistKind(std::span<const uint8_t> input) {
  PlistReadError why;
  if (readBinaryPlist(input, &why))
    return "a binary property list, not JSON (tqh-plist json converts it to JSON)";
  switch (why.kind) {
    case PlistReadError::Kind::Framed:
      return "a frame holding a binary property list, not JSON (tqh-plist json --framed converts "
             "it to JSON)";
    case PlistReadError::Kind::XmlPlist: return "an XML property list, not JSON";
    case PlistReadError::Kind::Xml: return "an XML document, not JSON";
    case PlistReadError::Kind::TextPlist: return "a property list in the old text form, not JSON";
    case PlistReadError::Kind::OtherVersion: return why.text + ", not JSON";
    case PlistReadError::Kind::Empty:
    case PlistReadError::Kind::Json:
    case PlistReadError::Kind::Text:
    case PlistReadError::Kind::NotBinaryPlist:
    case PlistReadError::Kind::None: return "";
    default:
      // "bplist00" and a fault further on: a damaged binary property list.
      return "a binary property list that cannot be read (" + why.text + "), not JSON";
  }
}

int toBinary(const std::string& source, const std::vector<uint8_t>& input, const Output&) {
  std::string error;
  Plist value = plistFromJsonText(
      std::string_view(reinterpret_cast<const char*>(input.data()), input.size()), error);
  if (!value) {
    const std::string kind = otherPlistKind(input);
    return failWith(source, kind.empty() ? error : kind);
  }
  auto bytes = writeBinaryPlist(value);
  if (!bytes) return failWith(source, "cannot be written as a binary property list");
  if (!writeAll(bytes->data(), bytes->size()))
    return failWith("standard output", std::strerror(errno));
  return 0;
}

int describe(const std::string& source, const std::vector<uint8_t>& input, const Output& output) {
  return printOne(source, input, output, printDescription);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))
    return toolPrintHelp(kUsage);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return toolPrintVersion(kName);
  if (argc < 2) return toolUsageError(kName, "a command is needed: json, bplist or describe");
  const std::string_view command = argv[1];
  int (*run)(const std::string&, const std::vector<uint8_t>&, const Output&) = nullptr;
  Printer print = nullptr;
  if (command == "json") {
    run = toJson;
    print = printJson;
  } else if (command == "bplist") {
    run = toBinary;
  } else if (command == "describe") {
    run = describe;
    print = printDescription;
  }
  if (!run)
    return toolUsageError(
        kName, std::string(command.starts_with("-") ? "unknown option \"" : "unknown command \"") +
                   argv[1] + "\"");
  // The options of the reading commands, then at most one FILE.
  bool framed = false;
  Output output;
  const char* file = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (print && arg == "--framed") {
      framed = true;
    } else if (command == "json" && (arg == "--lines" || arg == "-c")) {
      output.lines = true;
    } else if (!file && (arg == "-" || !arg.starts_with("-"))) {
      file = argv[i];
    } else if (arg.starts_with("-") && arg != "-") {
      return toolUsageError(kName, std::string(argv[1]) + " takes no option \"" + argv[i] + "\"");
    } else {
      return toolUsageError(
          kName, std::string("too many arguments: ") + argv[i] + (i + 1 < argc ? " ..." : ""));
    }
  }

  // Bytes of a binary property list would garble a terminal (and may hold
  // its control sequences): refused before any input is read.
  if (command == "bplist" && isatty(STDOUT_FILENO))
    return toolUsageError(
        kName, "bplist writes binary: send standard output to a file or a pipe, not a terminal");

  const bool fromStdin = !file || std::strcmp(file, "-") == 0;
  const std::string source = fromStdin ? "standard input" : file;
  int fd = STDIN_FILENO;
  if (!fromStdin) {
    fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failWith(source, std::strerror(errno));
  }
  if (framed) {
    const int status = printFrames(source, fd, output, print);
    if (!fromStdin) close(fd);
    return status;
  }
  std::vector<uint8_t> input;
  std::string error;
  const bool ok = readAll(fd, input, error);
  if (!fromStdin) close(fd);
  if (!ok) return failWith(source, error);
  return run(source, input, output);
}
