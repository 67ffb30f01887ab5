// The device simulator's parsing without a process: device declarations,
// the default socket paths, the ctl command line, device addresses, hex
// bytes and the words of a control line.
#include <cstdlib>

#include <gtest/gtest.h>

#include "tools/tqh-devsim/ControlSyntax.h"
#include "tools/tqh-devsim/DevsimOptions.h"

namespace {

TEST(DeviceDeclaration, SuffixesSetInterfaceAndPairingAndTheLastOneWins) {
  struct Case {
    const char* text;
    const char* identifier;
    uint32_t interface;
    bool paired;
  };
  // Without suffixes a device is on the cable and paired. Suffixes apply from left to right, so in
  // "dev-1,wifi,cable" the cable replaces wifi, while "unpaired,wifi" changes two separate
  // settings and keeps both. Only the comma separates, so colons and slashes may stand in an
  // identifier.
  const Case cases[] = {
      {"dev-1", "dev-1", kKNInterfaceCable, true},
      {"dev-1,wifi", "dev-1", kKNInterfaceWiFi, true},
      {"dev-1,unpaired", "dev-1", kKNInterfaceCable, false},
      {"dev-1,wifi,unpaired", "dev-1", kKNInterfaceWiFi, false},
      {"dev-1,unpaired,wifi", "dev-1", kKNInterfaceWiFi, false},
      {"dev-1,wifi,cable", "dev-1", kKNInterfaceCable, true},
      {"dev-1,unpaired,paired", "dev-1", kKNInterfaceCable, true},
      {"00008030-001A2B3C:x/y", "00008030-001A2B3C:x/y", kKNInterfaceCable, true},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto device = parseDeviceDeclaration(c.text, error);
    ASSERT_TRUE(device) << c.text << ": " << error;
    EXPECT_EQ(device->identifier, c.identifier) << c.text;
    EXPECT_EQ(device->interface, c.interface) << c.text;
    EXPECT_EQ(device->paired, c.paired) << c.text;
  }
  // Refused are an empty identifier, an empty suffix, a suffix in the wrong case, a control
  // character and bytes outside ASCII.
  for (const char* bad :
       {"", ",wifi", "dev-1,", "dev-1,,wifi", "dev-1,WIFI", "dev\t1", "caf\xc3\xa9"}) {
    std::string error;
    EXPECT_FALSE(parseDeviceDeclaration(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// The tests below change KESTRANE_SOCKET for the whole process, so its former value is kept and
// put back after each of them.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied at once, because the pointer from getenv may no longer be valid after a
    // later setenv or unsetenv.
    if (const char* old = std::getenv("KESTRANE_SOCKET")) _saved = old;
  }
  void TearDown() override {
    if (_saved) {
      setenv("KESTRANE_SOCKET", _saved->c_str(), 1);
    } else {
      // A variable that was not set is removed again, since setting it to an empty string would
      // not be the same state.
      unsetenv("KESTRANE_SOCKET");
    }
  }

 private:
  std::optional<std::string> _saved;
};

TEST_F(EnvironmentTest, SocketsDefaultToTheLibrarysAndTheControlSocketFollows) {
  // A value inherited from the shell that runs the tests would hide the built-in default.
  unsetenv("KESTRANE_SOCKET");
  DevsimOptions options;
  std::string error;
  ASSERT_TRUE(parseDevsimOptions({}, options, error)) << error;
  EXPECT_EQ(options.socketPath, "/run/kestraned.sock");
  EXPECT_EQ(options.controlPath, "/run/kestraned.sock.ctl");
  EXPECT_TRUE(options.devices.empty());
  EXPECT_TRUE(options.serviceSocket.empty());

  setenv("KESTRANE_SOCKET", "/tmp/k.sock", 1);
  // Both spellings of an option are accepted, with "=" or as two arguments. The options still hold
  // the paths of the parse before, so the defaults must be worked out anew from the changed
  // variable.
  ASSERT_TRUE(parseDevsimOptions({"--device=a", "--device", "b,wifi"}, options, error)) << error;
  EXPECT_EQ(options.socketPath, "/tmp/k.sock");
  EXPECT_EQ(options.controlPath, "/tmp/k.sock.ctl");
  ASSERT_EQ(options.devices.size(), 2u);
  EXPECT_EQ(options.devices[1].interface, kKNInterfaceWiFi);

  // The command line wins over the environment variable, which is still set here.
  ASSERT_TRUE(parseDevsimOptions({"--socket=/a", "--control", "/c", "--service-socket=/s"}, options,
                                 error));
  EXPECT_EQ(options.socketPath, "/a");
  EXPECT_EQ(options.controlPath, "/c");
  EXPECT_EQ(options.serviceSocket, "/s");

  // In the last case no control path is given, yet "/a" leads to "/a.ctl", which the service
  // socket then repeats. Derived paths are thus compared as well as given ones.
  for (const std::vector<std::string>& clash :
       {std::vector<std::string>{"--socket", "/a", "--control", "/a"},
        {"--socket", "/a", "--service-socket", "/a"},
        {"--socket", "/a", "--service-socket", "/a.ctl"}}) {
    EXPECT_FALSE(parseDevsimOptions(clash, options, error)) << clash.back();
    EXPECT_NE(error.find("must be different paths"), std::string::npos) << error;
  }
}

TEST_F(EnvironmentTest, ControlClientFindsTheControlSocket) {
  setenv("KESTRANE_SOCKET", "/tmp/k.sock", 1);
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::vector<std::string> command;
  };
  // A control path is used as it stands, while a socket path gets ".ctl" added. After "--" nothing
  // is read as an option, so a command may begin with dashes.
  const Case cases[] = {
      {{"list"}, "/tmp/k.sock.ctl", {"list"}},
      {{"--socket", "/b", "send", "dev", "{\"a\": 1}"}, "/b.ctl", {"send", "dev", "{\"a\": 1}"}},
      {{"--socket=/b", "list"}, "/b.ctl", {"list"}},
      {{"--control", "/c", "list"}, "/c", {"list"}},
      {{"--", "--odd"}, "/tmp/k.sock.ctl", {"--odd"}},
  };
  for (const Case& c : cases) {
    std::string path;
    std::vector<std::string> command;
    std::string error;
    ASSERT_TRUE(parseControlClientOptions(c.args, path, command, error)) << error;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(command, c.command);
  }
  // These lack a command or a value, use an unknown option, give both paths at once or leave the
  // control path empty.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{},
                                              {"--socket"},
                                              {"--socket", "/b"},
                                              {"--frob", "list"},
                                              {"--control", "/c", "--socket", "/b", "list"},
                                              {"--control=", "list"}}) {
    std::string path;
    std::vector<std::string> command;
    std::string error;
    EXPECT_FALSE(parseControlClientOptions(bad, path, command, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(DeviceAddress, NamesAnAttachmentByIDOrByIdentifierAndInterface) {
  std::string error;
  auto byID = parseDeviceAddress("#42", error);
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->deviceID, std::optional<uint64_t>(42));
  // The largest 64-bit number is accepted, and the list below refuses the next one, which would
  // overflow. It refuses "#0" too.
  EXPECT_EQ(parseDeviceAddress("#18446744073709551615", error)->deviceID,
            std::optional<uint64_t>(UINT64_MAX));

  auto plain = parseDeviceAddress("dev-1", error);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->deviceID);
  EXPECT_EQ(plain->identifier, "dev-1");
  // Zero means that the address names no interface.
  EXPECT_EQ(plain->interface, 0u);
  EXPECT_EQ(parseDeviceAddress("dev-1@wifi", error)->interface, kKNInterfaceWiFi);
  EXPECT_EQ(parseDeviceAddress("dev-1@cable", error)->interface, kKNInterfaceCable);

  for (const char* bad : {"", "#", "#0", "#-1", "#1x", "#18446744073709551616", "@wifi", "dev-1@",
                          "dev-1@usb", "dev-1@wifi@wifi", "a,b"}) {
    error.clear();
    EXPECT_FALSE(parseDeviceAddress(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(HexBytes, TwoDigitsAByteAndBlanksBetweenThem) {
  std::string error;
  EXPECT_EQ(parseHexBytes("00ff7F", error), (std::vector<uint8_t>{0x00, 0xff, 0x7f}));
  // Blanks are skipped even inside a byte: the digits 0, 5, 0, 0 pair up as 05 and 00.
  EXPECT_EQ(parseHexBytes(" 0 5\t00 ", error), (std::vector<uint8_t>{0x05, 0x00}));
  // Text without any digits is an error and not an empty result. An odd number of digits, a "0x"
  // prefix and commas are refused as well.
  for (const char* bad : {"", "   ", "0", "abc", "0g", "0x05", "05,06"}) {
    error.clear();
    EXPECT_FALSE(parseHexBytes(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(ControlWordsTest, WordsThenTheRestTrimmed) {
  ControlWords words("  send\tdev-1   {\"a\": [1,  2]}  \t");
  EXPECT_EQ(words.next(), "send");
  EXPECT_EQ(words.next(), "dev-1");
  EXPECT_FALSE(words.atEnd());
  // rest() trims both ends but keeps the two blanks inside the list, so JSON passes through
  // unchanged.
  EXPECT_EQ(words.rest(), "{\"a\": [1,  2]}");
  EXPECT_TRUE(words.atEnd());
  // Reading past the end gives empty strings, again and again, and is no error.
  EXPECT_EQ(words.next(), "");
  EXPECT_EQ(words.rest(), "");

  ControlWords blank(" \t ");
  // A line of blanks holds no word, so it is at its end before anything is read.
  EXPECT_TRUE(blank.atEnd());
  EXPECT_EQ(blank.next(), "");
}

}  // namespace
