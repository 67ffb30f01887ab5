// The include layering: the checker against small trees made for each case
// (so that it is seen to refuse every kind of edge it must), then the real
// tree, which must have none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "layering/IncludeLayers.h"
#include "support/LogTestSupport.h"
#include "support/TempDir.h"

namespace {

// One small tree and the edges the checker must refuse in it. The files are laid over the headers
// of kTree, and the refused list is compared whole, so an edge missed, an edge refused too many
// and a wrong order each fail the case; an empty list says that all includes pass.
struct Case {
  const char* name;
  std::map<std::string, std::string> files;  // path -> text
  // The refused edges, as "file:line included", in the order of the files.
  std::vector<std::string> refused;
};

// Flattens each violation to one comparable string, such as "link/A.h:2
// notifier/TQHostNotifier.h", in the order the scan reports them. The reason is left out, so its
// wording can change without touching the cases.
std::vector<std::string> refusedEdges(const IncludeScan& scan) {
  std::vector<std::string> out;
  for (const IncludeViolation& v : scan.violations)
    out.push_back(v.file + ":" + std::to_string(v.line) + " " + v.included);
  return out;
}

// Headers every case may name; each folder's own header is there too.
const std::map<std::string, std::string> kTree = {
    {"platform/runtime/RunLoop.h", ""},
    {"logging/TQLogging.h", ""},
    {"message/TQMessage.h", ""},
    {"device/TQDeviceSearch.h", ""},
    {"link/TQHostLink.h", ""},
    {"link/TQHostDeviceLink.h", ""},
    {"notifier/TQHostNotifier.h", ""},
    {"host/TQHost.h", ""},
    {"sim/broker/Broker.h", ""},
    {"tools/common/PlistJson.h", ""},
    {"tests/broker/BrokerFixture.h", ""},
    {"bench/BenchCodec.h", ""},
    {"fuzz/FuzzSupport.h", ""},
    {"scripts/helper.h", ""},
    {"trace/TQTrace.h", ""},
    {"parentlink/TQProcessLinkParent.h", ""},
};

std::string include(const std::string& name) { return "#include \"" + name + "\"\n"; }

// Builds each case's tree on disk and scans it as a root of its own. The headers of kTree are
// empty and have no includes, so each edge found comes from the case's own files.
TEST(IncludeLayers, EachEdgeAgainstTheLayersIsRefusedAndTheOthersPass) {
  const std::vector<Case> cases = {
      {"every folder including those before it",
       {{"logging/A.cpp", include("platform/runtime/RunLoop.h")},
        {"message/A.cpp", include("logging/TQLogging.h") + include("platform/runtime/RunLoop.h")},
        {"trace/A.cpp", include("message/TQMessage.h") + include("platform/runtime/RunLoop.h")},
        {"device/A.cpp", include("trace/TQTrace.h") + include("message/TQMessage.h")},
        {"link/A.cpp", include("device/TQDeviceSearch.h") + include("message/TQMessage.h")},
        {"notifier/A.cpp",
         include("device/TQDeviceSearch.h") + include("platform/runtime/RunLoop.h")},
        {"host/A.cpp", include("link/TQHostLink.h") + include("link/TQHostDeviceLink.h") +
                           include("notifier/TQHostNotifier.h") +
                           include("device/TQDeviceSearch.h") +
                           include("platform/runtime/RunLoop.h")},
        {"link/TQHostLink.cpp", include("TQHostDeviceLink.h") + include("link/TQHostLink.h")},
        {"platform/A.cpp", "#include <vector>\n#include <sys/uio.h>\n"}},
       {}},
      {"a folder including one after it",
       {{"platform/A.cpp", include("logging/TQLogging.h")},
        {"logging/A.cpp", include("message/TQMessage.h")},
        {"message/A.cpp", include("device/TQDeviceSearch.h") + include("trace/TQTrace.h")},
        {"trace/A.cpp", include("device/TQDeviceSearch.h")},
        {"device/A.cpp", include("link/TQHostLink.h") + include("notifier/TQHostNotifier.h")},
        {"link/A.cpp", include("host/TQHost.h")},
        {"notifier/A.cpp", include("host/TQHost.h")}},
       {"device/A.cpp:1 link/TQHostLink.h", "device/A.cpp:2 notifier/TQHostNotifier.h",
        "link/A.cpp:1 host/TQHost.h", "logging/A.cpp:1 message/TQMessage.h",
        "message/A.cpp:1 device/TQDeviceSearch.h", "message/A.cpp:2 trace/TQTrace.h",
        "notifier/A.cpp:1 host/TQHost.h", "platform/A.cpp:1 logging/TQLogging.h",
        "trace/A.cpp:1 device/TQDeviceSearch.h"}},
      {"the link and the notifier including each other",
       {{"link/A.h", "#pragma once\n" + include("notifier/TQHostNotifier.h")},
        {"notifier/A.cpp", include("link/TQHostDeviceLink.h")}},
       {"link/A.h:2 notifier/TQHostNotifier.h", "notifier/A.cpp:1 link/TQHostDeviceLink.h"}},
      {"the daemon reaching out of its folders",
       {{"host/A.cpp", include("sim/broker/Broker.h") + include("tools/common/PlistJson.h")},
        {"platform/A.cpp", include("tests/broker/BrokerFixture.h") + include("bench/BenchCodec.h")},
        {"message/A.cpp", include("fuzz/FuzzSupport.h") + include("scripts/helper.h")}},
       {"host/A.cpp:1 sim/broker/Broker.h", "host/A.cpp:2 tools/common/PlistJson.h",
        "message/A.cpp:1 fuzz/FuzzSupport.h", "message/A.cpp:2 scripts/helper.h",
        "platform/A.cpp:1 tests/broker/BrokerFixture.h", "platform/A.cpp:2 bench/BenchCodec.h"}},
      {"sim/ reaching into what builds on it; the others including anything",
       {{"sim/A.cpp", include("platform/runtime/RunLoop.h") +
                          include("tests/broker/BrokerFixture.h") +
                          include("tools/common/PlistJson.h")},
        {"tests/A.cpp", include("host/TQHost.h") + include("sim/broker/Broker.h") +
                            include("tools/common/PlistJson.h")},
        {"tools/A.cpp", include("sim/broker/Broker.h") + include("link/TQHostLink.h")},
        {"bench/A.cpp", include("host/TQHost.h") + include("tests/broker/BrokerFixture.h")},
        {"fuzz/A.cpp", include("link/TQHostLink.h")}},
       {"sim/A.cpp:2 tests/broker/BrokerFixture.h", "sim/A.cpp:3 tools/common/PlistJson.h"}},
      {"the parent's library on the platform alone; the daemon never reaching it",
       {{"parentlink/A.cpp", include("platform/runtime/RunLoop.h") +
                                 include("parentlink/TQProcessLinkParent.h") +
                                 include("logging/TQLogging.h") + include("sim/broker/Broker.h") +
                                 include("tests/broker/BrokerFixture.h")},
        {"host/A.cpp", include("parentlink/TQProcessLinkParent.h")},
        {"tools/A.cpp", include("parentlink/TQProcessLinkParent.h")},
        {"sim/A.cpp", include("parentlink/TQProcessLinkParent.h")}},
       {"host/A.cpp:1 parentlink/TQProcessLinkParent.h", "parentlink/A.cpp:3 logging/TQLogging.h",
        "parentlink/A.cpp:4 sim/broker/Broker.h",
        "parentlink/A.cpp:5 tests/broker/BrokerFixture.h"}},
      {"spellings: brackets, relative paths, spaces, a name the tree lacks",
       {{"link/A.cpp",
         "#include <host/TQHost.h>\n  #  include \"../host/TQHost.h\"\n" + include("TQHost.h")},
        {"notifier/sub/A.cpp", include("../../link/TQHostLink.h")}},
       {"link/A.cpp:1 host/TQHost.h", "link/A.cpp:2 ../host/TQHost.h", "link/A.cpp:3 TQHost.h",
        "notifier/sub/A.cpp:1 ../../link/TQHostLink.h"}},
      {"includes in comments and strings are no edges",
       {{"link/A.cpp",
         "// #include \"host/TQHost.h\"\n/*\n#include \"host/TQHost.h\"\n*/\n"
         "const char* text = \"#include \\\"host/TQHost.h\\\"\";\n" +
             include("host/TQHost.h")}},
       {"link/A.cpp:6 host/TQHost.h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, since the cases reuse names such as link/A.cpp and a file
    // left from one would add its edges to the next.
    testsupport::TempDir root;
    // A failed ASSERT leaves the whole test, not just this case; the EXPECT below lets the
    // remaining cases run.
    ASSERT_FALSE(root.path().empty());
    // The headers must exist on disk, as includes are resolved against the files there. Without
    // them a bracketed <host/TQHost.h> would count as a system header and pass, and a permitted
    // quoted include in a daemon folder would be refused as resolving nowhere.
    for (const auto& [path, text] : kTree) root.write(path, text);
    for (const auto& [path, text] : c.files) root.write(path, text);
    const IncludeScan scan = scanIncludeLayers(root.path());
    EXPECT_EQ(refusedEdges(scan), c.refused);
  }
}

// Scans the real tree and then checks that the scan found something, because a wrong root would
// give no violations either and look like a pass.
TEST(IncludeLayers, TheTreeKeepsItsLayers) {
  const char* source = std::getenv("TQ_SOURCE_DIR");
  // A variable that is set but empty counts as unset. The null test must come first, since getenv
  // returns null for an unset name.
  const std::string root = source && *source ? source : TQ_DEFAULT_SOURCE_DIR;
  const IncludeScan scan = scanIncludeLayers(root);
  // Each violation is a failure of its own that does not stop the test, so one run lists them all.
  for (const IncludeViolation& v : scan.violations) ADD_FAILURE() << describe(v);
  // The walk saw the tree: every folder of the daemon includes headers of
  // the tree (its own at least).
  std::map<std::string, size_t> edges(scan.edgesByFolder.begin(), scan.edgesByFolder.end());
  // Indexing the map gives 0 for a folder the scan did not list, so a missing folder fails here
  // instead of being skipped; this is also why the map is not const.
  for (const std::string& folder : daemonFolders())
    EXPECT_GT(edges[folder], 0u) << folder << " in " << root;
  // parentlink/ is checked by name because it is not one of the daemon's layers and the loop above
  // does not cover it.
  EXPECT_GT(edges["parentlink"], 0u) << "parentlink in " << root;
}

}  // namespace
