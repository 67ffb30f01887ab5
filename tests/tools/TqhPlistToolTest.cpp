// tqh-plist run as a real program: each command from a file and from
// standard input, bad input refused with one line and a non-zero status,
// and shared input that JSON would multiply refused rather than expanded.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Without TQ_BUILD_DIR the path is relative, so the tests then have to start in the build folder.
std::string toolPath() {
  const char* build = std::getenv("TQ_BUILD_DIR");
  return std::string(build ? build : ".") + "/tools/tqh-plist/tqh-plist";
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty, because the iterator of a failed stream equals the
// end iterator at once.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct ToolRun {
  int status = -1;  // the exit status, or -1 when the tool did not exit
  Bytes out;
  std::string err;
};

// Runs the tool with `args`, `input` on its standard input; with a
// `terminal` descriptor (the far end of a pseudo-terminal), its standard
// output is that terminal instead of a file.
ToolRun runTool(const std::vector<std::string>& args, const Bytes& input = {}, int terminal = -1) {
  testsupport::TempDir dir("tqh-plist-test");
  EXPECT_TRUE(dir.ok());
  const std::string in = dir.file("stdin"), out = dir.file("stdout"), err = dir.file("stderr");
  writeFile(in, input);
  const std::string tool = toolPath();
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());

  ToolRun run;
  testsupport::ChildProcess child(
      argv, {.in = testsupport::ChildStream::file(in),
             .out = terminal >= 0 ? testsupport::ChildStream::descriptor(terminal)
                                  : testsupport::ChildStream::file(out),
             .err = testsupport::ChildStream::file(err)});
  EXPECT_TRUE(child.started()) << "cannot run " << tool;
  const std::optional<int> status = child.wait();
  EXPECT_TRUE(status.has_value()) << tool << " did not end";
  if (status && child.endSignal() == 0) run.status = *status;
  run.out = readFile(out);
  run.err = textOf(readFile(err));
  return run;
}

// One value of each kind that JSON cannot hold directly: a date, a real and data. Dates count
// seconds from the start of 2001 UTC: 819651600.5 is 9486 days (819590400 s) plus 17 hours (61200
// s) and a half, so 2026-12-22 17:00:00.5.
Plist testMessage() {
  return PlistValue::dictionary(
      {{"Session", PlistValue::integer(3)},
       {"Command", PlistValue::string("Capabilities")},
       {"Params", PlistValue::dictionary({{"LibraryID", PlistValue::string("lib")},
                                          {"When", PlistValue::date(819651600.5)},
                                          {"Ratio", PlistValue::real(0.25)}})},
       {"Sig", PlistValue::data(Bytes{1, 2, 3})}});
}

// Keys come out sorted, not in the order testMessage() gives them. Real, date and data are each
// wrapped in an object with one $ key, so that the way back can tell them from plain numbers and
// strings; the integer stays bare. AQID is base64 for the bytes 1, 2, 3.
const char* kTestMessageJson = R"({
  "Command": "Capabilities",
  "Params": {
    "LibraryID": "lib",
    "Ratio": {
      "$real": 0.25
    },
    "When": {
      "$date": "2026-12-22T17:00:00.5Z"
    }
  },
  "Session": 3,
  "Sig": {
    "$data": "AQID"
  }
}
)";

// Here the top fields keep a fixed order, Session first, while the keys inside Params are sorted.
// The date loses its half second and the data is shown in hex.
const char* kTestMessageText =
    "<Session: 3, Command: Capabilities, Params: {\"LibraryID\" = \"lib\"; \"Ratio\" = 0.25; "
    "\"When\" = 2026-12-22 17:00:00 +0000; }, Sig:<010203>>\n";

// An array of two references to one array of two references ..., sixty
// deep, in the binary form: 61 objects, 2^60 values when followed.
Bytes sixtyDeepSharedArrays() {
  Bytes b = bytesOf("bplist00");
  std::vector<uint8_t> offsets;
  // Array i takes three bytes, a marker for two items and the number of array i + 1 twice, so it
  // starts at 8 + 3i. The last array starts at 188 and the offset table at 189, which is why one
  // byte is enough for an offset. Past 82 levels the table's position would no longer fit and the
  // casts would cut it.
  for (uint8_t i = 0; i < 60; ++i) {
    offsets.push_back(static_cast<uint8_t>(b.size()));
    b.insert(b.end(), {0xA2, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 1)});
  }
  offsets.push_back(static_cast<uint8_t>(b.size()));
  // Object 60 is an empty array, which ends the chain: the input is deep and shared but has no
  // cycle.
  b.push_back(0xA0);
  const uint8_t tableAt = static_cast<uint8_t>(b.size());
  b.insert(b.end(), offsets.begin(), offsets.end());
  // Trailer: 5 unused bytes, sort version, offset size 1, reference size 1,
  // 61 objects, top object 0, offset table position.
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 1, 1});
  // These are eight-byte big-endian numbers, so the value sits in the last byte.
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 61});
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 0});
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, tableAt});
  return b;
}

// Counts line ends, so a message without its final newline counts as no line and fails a check for
// one.
size_t lineCount(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(TqhPlistTool, JsonFromFileAndFromStandardInput) {
  testsupport::TempDir dir("tqh-plist-test");
  ASSERT_TRUE(dir.ok());
  const Bytes binary = *writeBinaryPlist(testMessage());
  writeFile(dir.file("message.bplist"), binary);
  for (const auto& run : {runTool({"json", dir.file("message.bplist")}), runTool({"json"}, binary),
                          runTool({"json", "-"}, binary)}) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(textOf(run.out), kTestMessageJson);
    EXPECT_EQ(run.err, "");
  }
}

TEST(TqhPlistTool, BplistWritesTheBinaryFormOfJson) {
  testsupport::TempDir dir("tqh-plist-test");
  ASSERT_TRUE(dir.ok());
  writeFile(dir.file("message.json"), bytesOf(kTestMessageJson));
  for (const auto& run : {runTool({"bplist", dir.file("message.json")}),
                          runTool({"bplist"}, bytesOf(kTestMessageJson))}) {
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_GE(run.out.size(), 8u);
    EXPECT_EQ(textOf(Bytes(run.out.begin(), run.out.begin() + 8)), "bplist00");
    Plist value = readBinaryPlist(run.out);
    ASSERT_TRUE(value);
    EXPECT_TRUE(plistEqual(value, testMessage())) << value->describe();
  }
  // And back again: the same JSON text.
  ToolRun there = runTool({"bplist"}, bytesOf(kTestMessageJson));
  ToolRun back = runTool({"json"}, there.out);
  EXPECT_EQ(textOf(back.out), kTestMessageJson);
}

TEST(TqhPlistTool, DescribePrintsTheMessageTextForm) {
  testsupport::TempDir dir("tqh-plist-test");
  ASSERT_TRUE(dir.ok());
  const Bytes binary = *writeBinaryPlist(testMessage());
  writeFile(dir.file("message.bplist"), binary);
  for (const auto& run :
       {runTool({"describe", dir.file("message.bplist")}), runTool({"describe"}, binary)}) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(textOf(run.out), kTestMessageText);
  }
  // Fields of the wrong type are left out, as the host would read them.
  MutablePlist odd = PlistValue::dictionary(
      {{"Session", PlistValue::string("x")}, {"Command", PlistValue::integer(1)}});
  ToolRun run = runTool({"describe"}, *writeBinaryPlist(odd));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(textOf(run.out), "<Session: 0, Command: (null), Params: (null)>\n");
}

TEST(TqhPlistTool, BadInputGivesOneLineAndStatusOne) {
  struct Case {
    std::vector<std::string> args;
    Bytes input;
    std::string inError;
  };
  const Case cases[] = {
      {{"json"}, {}, "standard input: not a binary property list"},
      {{"json"}, bytesOf("{\"not\": \"binary\"}"), "not a binary property list"},
      {{"json"}, bytesOf("bplist00 but then nothing"), "not a binary property list"},
      {{"describe"}, bytesOf("garbage"), "not a binary property list"},
      {{"describe"},
       *writeBinaryPlist(PlistValue::array({PlistValue::string("Pong")})),
       "holds an array, not a message dictionary"},
      {{"describe"},
       *writeBinaryPlist(PlistValue::string("Pong")),
       "holds a string, not a message dictionary"},
      {{"bplist"}, bytesOf("{\"Session\": 1,"), "not JSON"},
      {{"bplist"}, bytesOf("{\"a\":\n1,\n\"a\": 2}"), "\"a\" appears twice"},
      {{"bplist"}, bytesOf("{\"Ratio\": 0.5}"), "at /Ratio"},
      {{"bplist"}, bytesOf("{\"Sig\": {\"$data\": \"***\"}}"), "malformed base64 at /Sig"},
      {{"bplist"}, *writeBinaryPlist(testMessage()), "not JSON"},
      {{"json", "/nonexistent/capture.bplist"},
       {},
       "/nonexistent/capture.bplist: No such file or directory"},
      {{"describe", "/"}, {}, "/: Is a directory"},
  };
  for (const auto& c : cases) {
    ToolRun run = runTool(c.args, c.input);
    EXPECT_EQ(run.status, 1) << c.args[0] << ": " << run.err;
    EXPECT_TRUE(run.out.empty()) << c.args[0];
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    EXPECT_TRUE(run.err.starts_with("tqh-plist: ")) << run.err;
    EXPECT_NE(run.err.find(c.inError), std::string::npos)
        << "wanted \"" << c.inError << "\" in " << run.err;
  }
}

// Input of another kind is named, with what to do about it.
TEST(TqhPlistTool, RefusedInputSaysWhatItIs) {
  struct Case {
    std::vector<std::string> args;
    Bytes input;
    std::string inError;
  };
  Bytes framed = *writeBinaryPlist(testMessage());
  framed.insert(framed.begin(), {static_cast<uint8_t>(framed.size()), 0, 0, 0});
  MutablePlist duplicate = PlistValue::dictionary({{"Command", PlistValue::string("Ping")}});
  Bytes twice = *writeBinaryPlist(duplicate);
  const Case cases[] = {
      {{"json"},
       bytesOf("<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict/></plist>\n"),
       "standard input: an XML property list, not a binary one"},
      {{"json"},
       bytesOf("{\"Command\": \"Ping\"}"),
       "a JSON document, not a binary property list (tqh-plist bplist"},
      {{"describe"},
       framed,
       "a frame (a 4-byte length of " + std::to_string(framed.size() - 4) +
           ", then a binary property list), not a bare binary property list (read it with "
           "--framed)"},
      {{"json"}, sixtyDeepSharedArrays(), "shares"},
      // bplist names a property list of another form, as json does.
      {{"bplist"},
       *writeBinaryPlist(testMessage()),
       "standard input: a binary property list, not JSON (tqh-plist json converts it to JSON)"},
      {{"bplist"},
       framed,
       "a frame holding a binary property list, not JSON (tqh-plist json --framed"},
      {{"bplist"},
       bytesOf("<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict/></plist>\n"),
       "standard input: an XML property list, not JSON"},
      {{"bplist"},
       bytesOf("<?xml version=\"1.0\"?>\n<html/>\n"),
       "standard input: an XML document, not JSON"},
      {{"bplist"},
       bytesOf("{ Command = Ping; }"),
       "a property list in the old text form, not JSON"},
      {{"bplist"}, bytesOf("bplist01whatever"), "a binary property list of version \"01\""},
      {{"bplist"},
       Bytes(twice.begin(), twice.begin() + 12),
       "a binary property list that cannot be read ("},
  };
  for (const auto& c : cases) {
    ToolRun run = runTool(c.args, c.input);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(c.inError), std::string::npos)
        << "wanted \"" << c.inError << "\" in " << run.err;
  }
}

// Binary output would garble a terminal: bplist refuses one as its standard
// output before it reads anything, and writes nothing to it.
TEST(TqhPlistTool, BplistRefusesToWriteBinaryToATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0) << std::strerror(errno);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0) << std::strerror(errno);
  const ToolRun run = runTool({"bplist"}, bytesOf("{\"Command\": \"Ping\"}"), terminal);
  close(terminal);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(
      run.err,
      "tqh-plist: bplist writes binary: send standard output to a file or a pipe, not a terminal "
      "(try 'tqh-plist --help')\n");
  // Nothing reached the terminal.
  const int flags = fcntl(master, F_GETFL);
  ASSERT_EQ(fcntl(master, F_SETFL, flags | O_NONBLOCK), 0);
  char byte = 0;
  EXPECT_LT(read(master, &byte, 1), 1) << "the terminal got output";
  close(master);
  // The same input to a file converts.
  EXPECT_EQ(runTool({"bplist"}, bytesOf("{\"Command\": \"Ping\"}")).status, 0);
}

// A stream of frames, as a capture of a pipe holds it: a 4-byte
// little-endian length, then the body.
Bytes frame(const Bytes& body) {
  const auto n = static_cast<uint32_t>(body.size());
  // Sized once: g++ 12 at -O3 misreads the growth of a 4-byte vector by
  // insert as a copy past its end (-Warray-bounds).
  Bytes out;
  out.reserve(4 + body.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TqhPlistTool, FramedStreamPrintsEachMessage) {
  const Bytes message = *writeBinaryPlist(testMessage());
  const Bytes ping =
      *writeBinaryPlist(PlistValue::dictionary({{"Command", PlistValue::string("Ping")}}));
  // Two messages with an empty frame between them, which readers skip.
  const Bytes stream = join({frame(message), frame({}), frame(ping)});
  const std::string pingLine = "{\"Command\":\"Ping\"}\n";
  const std::string messageLine =
      R"({"Command":"Capabilities","Params":{"LibraryID":"lib","Ratio":{"$real":0.25},)"
      R"("When":{"$date":"2026-12-22T17:00:00.5Z"}},"Session":3,"Sig":{"$data":"AQID"}})"
      "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"json", "--framed", "--lines"}, messageLine + pingLine},
      {{"json", "-c", "--framed", "-"}, messageLine + pingLine},
      {{"json", "--framed"}, std::string(kTestMessageJson) + "{\n  \"Command\": \"Ping\"\n}\n"},
      {{"describe", "--framed"},
       std::string(kTestMessageText) + "<Session: 0, Command: Ping, Params: (null)>\n"},
  };
  for (const auto& c : cases) {
    ToolRun run = runTool(c.args, stream);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(textOf(run.out), c.out);
    EXPECT_EQ(run.err, "");
  }
  // One message, one line, without --framed.
  ToolRun one = runTool({"json", "--lines"}, ping);
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(textOf(one.out), pingLine);
}

TEST(TqhPlistTool, FramedStreamNamesTheFrameThatIsWrong) {
  const Bytes ping =
      *writeBinaryPlist(PlistValue::dictionary({{"Command", PlistValue::string("Ping")}}));
  const size_t second = 4 + ping.size();  // where the second frame begins
  const size_t third = 2 * second;        // and the third, after two pings
  const std::string pingLine = "{\"Command\":\"Ping\"}\n";
  struct Case {
    const char* what;
    Bytes stream;
    std::string out;      // what is printed all the same
    std::string inError;  // the one line on standard error
  };
  const Case cases[] = {
      {"a body that is no property list", join({frame(ping), frame(bytesOf("hello")), frame(ping)}),
       pingLine + pingLine,
       "frame 2 at offset " + std::to_string(second) + ": text, not a binary property list"},
      {"a body that the reader refuses",
       join({frame(ping), frame(bytesOf("bplist00")), frame(ping)}), pingLine + pingLine,
       "frame 2 at offset " + std::to_string(second) + ": cut short"},
      {"the last frame cut short", join({frame(ping), frame(ping), Bytes{100, 0, 0, 0, 'b', 'p'}}),
       pingLine + pingLine,
       "frame 3 at offset " + std::to_string(third) +
           ": the stream ends inside the frame: 2 of its 100 bytes"},
      {"the stream ends inside a length", join({frame(ping), Bytes{7, 0}}), pingLine,
       "frame 2 at offset " + std::to_string(second) +
           ": the stream ends inside the frame's 4-byte length (2 of 4"},
      {"a length past the bound", join({frame(ping), Bytes{0x01, 0x00, 0x00, 0x04}, frame(ping)}),
       pingLine,
       "frame 2 at offset " + std::to_string(second) +
           ": a length of 67108865 bytes, more than the 67108864"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolRun run = runTool({"json", "--framed", "-c"}, c.stream);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(textOf(run.out), c.out);
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find("tqh-plist: standard input: " + c.inError), std::string::npos)
        << "wanted \"" << c.inError << "\" in " << run.err;
  }
}

TEST(TqhPlistTool, WrongCommandLineGivesOneLineAndStatusTwo) {
  // The whole line is compared, so a change of wording in the tool has to be made here too. An
  // option after a command is refused in that command's name; before any command it is just
  // unknown.
  const std::vector<std::pair<std::vector<std::string>, std::string>> lines = {
      {{}, "a command is needed: json, bplist or describe"},
      {{"xml"}, "unknown command \"xml\""},
      {{"json", "a", "b"}, "too many arguments: b"},
      {{"--json"}, "unknown option \"--json\""},
      {{"bplist", "--framed"}, "bplist takes no option \"--framed\""},
      {{"describe", "--lines"}, "describe takes no option \"--lines\""},
      {{"json", "--frames"}, "json takes no option \"--frames\""},
  };
  for (const auto& [args, named] : lines) {
    ToolRun run = runTool(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.err, "tqh-plist: " + named + " (try 'tqh-plist --help')\n");
  }
  ToolRun help = runTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(textOf(help.out).find("usage:"), std::string::npos);
}

TEST(TqhPlistTool, SixtyDeepSharedInputIsRefusedNotExpanded) {
  const Bytes shared = sixtyDeepSharedArrays();
  // The input itself is a sound binary property list...
  Plist value = readBinaryPlist(shared);
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->is(PlistType::Array));
  EXPECT_EQ((*value->arrayItems())[0], (*value->arrayItems())[1]);

  // ...whose JSON form would hold 2^60 values.
  ToolRun run = runTool({"json"}, shared);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.empty());
  EXPECT_EQ(lineCount(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("more than 1000000 values"), std::string::npos) << run.err;

  // The text form of a message carrying it is bounded and still printed.
  MutablePlist message =
      PlistValue::dictionary({{"Command", PlistValue::string("Sync")},
                              {"Params", PlistValue::dictionary({{"Tree", value}})}});
  ToolRun described = runTool({"describe"}, *writeBinaryPlist(message));
  EXPECT_EQ(described.status, 0) << described.err;
  const std::string text = textOf(described.out);
  EXPECT_TRUE(text.starts_with("<Session: 0, Command: Sync, Params: {\"Tree\" = (((("))
      << text.substr(0, 80);
  EXPECT_LT(text.size(), 64u * 1024);
}

}  // namespace
