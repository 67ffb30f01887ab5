// A tiny parent of tqh built only from an installed TQH package: it checks
// that the installed headers carry the expected version, takes a message
// through the binary property-list form and the JSON mapping and back, and
// runs the installed tqh on a parent link until the link ends.
//   tqh_install_probe TQH VERSION
// Exit status 0 when all held; 1 with one line on standard error otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "platform/plist/PlistValue.h"
#include "platform/runtime/Version.h"
#include "parentlink/TQProcessLinkParent.h"
#include "tools/common/PlistJson.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "tqh_install_probe: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: tqh_install_probe TQH VERSION");
  const std::string tqh = argv[1];
  const std::string version = argv[2];
  if (version != kTQVersion)
    return fail("the headers say version " + std::string(kTQVersion) + ", not " + version);

  // A message through the binary form and back.
  MutablePlist params = PlistValue::dictionary();
  params->set("LibraryID", PlistValue::string("probe-library"));
  params->set("Count", PlistValue::integer(3));
  const std::vector<uint8_t> blob = {0, 1, 254, 255};
  params->set("Blob", PlistValue::data(blob));
  const Plist message = PlistValue::dictionary({{"Session", PlistValue::integer(7)},
                                                {"Command", PlistValue::string("Probe")},
                                                {"Params", params}});
  const auto bytes = writeBinaryPlist(message);
  if (!bytes) return fail("writeBinaryPlist failed");
  const Plist read = readBinaryPlist(*bytes);
  if (!read || !(*read == *message))
    return fail("the binary form did not read back as the same dictionary");

  // And through the JSON mapping, whose text is fixed (keys in order).
  std::string error;
  const auto text = plistToJsonText(read, error);
  const std::string expected =
      R"({"Command":"Probe","Params":{"Blob":{"$data":"AAH+/w=="},"Count":3,"LibraryID":"probe-library"},"Session":7})";
  if (!text) return fail("plistToJsonText: " + error);
  if (*text != expected) return fail("JSON text " + *text + ", expected " + expected);
  const Plist fromJson = plistFromJsonText(*text, error);
  if (!fromJson || !(*fromJson == *message))
    return fail("the JSON text did not read back: " + error);

  // The installed tqh on a parent link: it takes a message (queued, as no
  // device is there) and exits with status 0 when the parent ends the link.
  TQProcessLinkParent parent;
  if (!parent.createPipes(error)) return fail("createPipes: " + error);
  if (!parent.spawn({tqh, "--target", "probe-device"}, error))
    return fail("spawn " + tqh + ": " + error);
  if (!parent.connect(10000, error)) return fail("connect: " + error);
  if (!parent.send(message, error)) return fail("send: " + error);
  parent.closeToChild();
  const auto exit = parent.waitForExit(10000);
  if (!exit) return fail("tqh did not end within 10 s of the end of the link");
  if (!exit->exited || exit->status != 0)
    return fail("tqh ended with " + std::string(exit->exited ? "status " : "signal ") +
                std::to_string(exit->exited ? exit->status : exit->signal) + ", not status 0");
  std::printf("tqh_install_probe: version %s, property lists and %s ok\n", kTQVersion, tqh.c_str());
  return 0;
}
