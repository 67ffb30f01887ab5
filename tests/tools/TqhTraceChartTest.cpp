// tqh-trace's chart read back with a real XML parser (libxml2): it parses
// as SVG, has the three columns, an arrow per message of a small trace
// coloured by fate, bands for the links and the searches, bands that count
// what a large trace has beyond its arrows, nothing from outside; and the
// demo's closing step on the sample trace.
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/LogTestSupport.h"
#include "support/TempDir.h"
#include "tests/tools/TraceToolSupport.h"

namespace {

using namespace tracetest;

// A parsed document and XPath queries on it. Queries use local-name() so
// that they read the SVG alone and inside an HTML page alike.
class XmlDocument {
 public:
  XmlDocument(const std::string& text, bool html) {
    _doc =
        html ? htmlReadMemory(text.data(), int(text.size()), "chart.html", "utf-8",
                              HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING)
             : xmlReadMemory(text.data(), int(text.size()), "chart.svg", nullptr, XML_PARSE_NONET);
  }
  ~XmlDocument() {
    if (_doc) xmlFreeDoc(_doc);
  }
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  bool parsed() const { return _doc != nullptr; }
  xmlNodePtr root() const { return xmlDocGetRootElement(_doc); }

  // The value of `attribute` (or the text, when empty) of each node `path` selects.
  std::vector<std::string> values(const std::string& path,
                                  const std::string& attribute = "") const {
    std::vector<std::string> out;
    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> context(
        xmlXPathNewContext(_doc), xmlXPathFreeContext);
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path.c_str()), context.get()),
        xmlXPathFreeObject);
    EXPECT_TRUE(result) << "bad XPath " << path;
    if (!result || !result->nodesetval) return out;
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
      xmlNodePtr node = result->nodesetval->nodeTab[i];
      xmlChar* value = attribute.empty()
                           ? xmlNodeGetContent(node)
                           : xmlGetProp(node, reinterpret_cast<const xmlChar*>(attribute.c_str()));
      out.emplace_back(value ? reinterpret_cast<const char*>(value) : "");
      xmlFree(value);
    }
    return out;
  }

 private:
  xmlDocPtr _doc = nullptr;
};

// Elements whose class list holds `cls`.
std::string withClass(const std::string& element, const std::string& cls) {
  return "//*[local-name()='" + element + "' and contains(concat(' ', @class, ' '), ' " + cls +
         " ')]";
}

std::string chartOf(const std::string& trace, const std::string& name,
                    std::vector<std::string> extra = {}) {
  testsupport::TempDir dir;
  dir.write("trace.jsonl", trace);
  std::vector<std::string> argv{toolPath(), "--chart", dir.file(name)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(dir.file("trace.jsonl"));
  logtest::ChildProcess child(argv, {});
  const auto run = child.finish();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  return dir.read(name);
}

// Nothing that a browser would fetch: no foreign objects or images, every
// reference points inside the document; the SVG holds no script or style
// at all, the HTML page only its own inline ones (zoom, pan, filters),
// which name nothing outside.
void expectSelfContained(const XmlDocument& chart, bool html = false) {
  EXPECT_TRUE(
      chart
          .values(
              "//*[local-name()='image' or local-name()='foreignObject' or local-name()='link' or "
              "local-name()='iframe' or local-name()='img']")
          .empty());
  for (const auto& href : chart.values("//@*[local-name()='href']"))
    EXPECT_EQ(href.rfind("#", 0), 0u) << href;
  for (const auto& value : chart.values("//@*")) {
    for (size_t at = value.find("url("); at != std::string::npos; at = value.find("url(", at + 1))
      EXPECT_EQ(value.compare(at, 5, "url(#"), 0) << value;
  }
  const auto inline_ = chart.values("//*[local-name()='script' or local-name()='style']");
  if (!html) {
    EXPECT_TRUE(inline_.empty());
    return;
  }
  EXPECT_TRUE(chart.values("//*[local-name()='script']/@src").empty());
  for (const auto& code : inline_)
    for (const char* outside :
         {"http", "url(", "import", "fetch", "XMLHttpRequest", "WebSocket", "//"})
      EXPECT_EQ(code.find(outside), std::string::npos) << outside;
}

TEST(TqhTraceChart, DrawsColumnsAnArrowPerMessageAndTheLinkBands) {
  const XmlDocument chart(chartOf(everyKindTrace(), "chart.svg"), false);
  ASSERT_TRUE(chart.parsed());
  ASSERT_TRUE(chart.root());
  EXPECT_STREQ(reinterpret_cast<const char*>(chart.root()->name), "svg");
  ASSERT_TRUE(chart.root()->ns);
  EXPECT_STREQ(reinterpret_cast<const char*>(chart.root()->ns->href), "http://www.w3.org/2000/svg");

  EXPECT_EQ(chart.values(withClass("g", "column"), "data-name"),
            (std::vector<std::string>{"parent", "tqh", "device"}));
  // One arrow a message, its class naming its fate.
  const auto ids = chart.values(withClass("path", "arrow"), "data-message");
  const auto classes = chart.values(withClass("path", "arrow"), "class");
  ASSERT_EQ(ids.size(), classes.size());
  std::map<std::string, std::string> fates;
  for (size_t i = 0; i < ids.size(); ++i) fates[ids[i]] = classes[i];
  EXPECT_EQ(fates, (std::map<std::string, std::string>{{"p1", "arrow fate-sent"},
                                                       {"p2", "arrow fate-consumed"},
                                                       {"p3", "arrow fate-undecodable"},
                                                       {"d1", "arrow fate-relayed"},
                                                       {"d2", "arrow fate-consumed"},
                                                       {"d3", "arrow fate-undecodable"}}));
  EXPECT_EQ(ids.size(), 6u);
  // The link that came up, with its transport and how it ended; the failed
  // service attempt (link 1) never came up and has no band.
  EXPECT_EQ(chart.values(withClass("g", "link"), "data-link"), std::vector<std::string>{"2"});
  const auto linkText = chart.values(withClass("g", "link"));
  ASSERT_EQ(linkText.size(), 1u);
  EXPECT_NE(linkText[0].find("link 2 (cable)"), std::string::npos) << linkText[0];
  EXPECT_NE(linkText[0].find("down: idle exit"), std::string::npos) << linkText[0];
  EXPECT_EQ(chart.values(withClass("g", "search")).size(), 1u);
  EXPECT_GE(chart.values(withClass("g", "axis") + "/*[local-name()='text']").size(), 2u);
  EXPECT_TRUE(chart.values(withClass("g", "bundle")).empty());
  expectSelfContained(chart);
}

TEST(TqhTraceChart, CountsWhatIsBeyondTheArrowLimitInBands) {
  // 400 messages on one link, the last three lost: the lost ones keep
  // their arrows, the common ones past the limit are counted in bands.
  std::string trace =
      start() + "{\"t\":10,\"ev\":\"link-up\",\"link\":1,\"transport\":\"cable\"}\n";
  for (int p = 1; p <= 400; ++p) {
    const std::string t = std::to_string(100 + p * 1000);
    trace += "{\"t\":" + t + ",\"ev\":\"parent-message\",\"p\":" + std::to_string(p) +
             ",\"command\":\"Put\",\"session\":1,\"size\":100}\n";
    trace += "{\"t\":" + t + ",\"ev\":\"handed\",\"p\":" + std::to_string(p) +
             ",\"link\":1,\"from-queue\":false}\n";
  }
  for (int p = 398; p <= 400; ++p)
    trace += "{\"t\":500000,\"ev\":\"lost\",\"p\":" + std::to_string(p) + ",\"link\":1}\n";
  trace +=
      "{\"t\":500001,\"ev\":\"link-down\",\"link\":1,\"cause\":\"read "
      "failed\",\"errno\":104,\"unsent\":3}\n";

  const XmlDocument chart(chartOf(trace, "chart.svg", {"--arrows", "50"}), false);
  ASSERT_TRUE(chart.parsed());
  EXPECT_EQ(chart.values(withClass("path", "arrow")).size(), 50u);
  EXPECT_EQ(chart.values(withClass("path", "fate-lost"), "data-message"),
            (std::vector<std::string>{"p398", "p399", "p400"}));
  long counted = 0;
  for (const auto& count : chart.values(withClass("g", "bundle"), "data-count"))
    counted += std::stol(count);
  EXPECT_EQ(counted, 350);
  EXPECT_GT(chart.values(withClass("g", "bundle")).size(), 1u);
}

// Messages that waited in the queue and have no arrow are counted where
// they were read and again, apart, where the link took them from the queue.
TEST(TqhTraceChart, ADrainWithoutArrowsIsCountedWhereItHappens) {
  std::string trace = start();
  for (int p = 1; p <= 100; ++p) {
    const std::string id = std::to_string(p), t = std::to_string(100 + p);
    trace += "{\"t\":" + t + ",\"ev\":\"parent-message\",\"p\":" + id +
             ",\"command\":\"Put\",\"session\":1,\"size\":10}\n";
    trace +=
        "{\"t\":" + t + ",\"ev\":\"queued\",\"p\":" + id + ",\"depth\":" + id + ",\"bytes\":10}\n";
  }
  trace += "{\"t\":5000,\"ev\":\"link-up\",\"link\":1,\"transport\":\"cable\"}\n";
  for (int p = 1; p <= 100; ++p)
    trace += "{\"t\":" + std::to_string(5000 + p) +
             ",\"ev\":\"handed\",\"p\":" + std::to_string(p) + ",\"link\":1,\"from-queue\":true}\n";
  trace += "{\"t\":9000,\"ev\":\"end\",\"reason\":\"parent link ended\",\"queued\":0}\n";
  const XmlDocument chart(chartOf(trace, "chart.svg", {"--arrows", "10"}), false);
  ASSERT_TRUE(chart.parsed());
  EXPECT_EQ(chart.values(withClass("path", "arrow")).size(), 10u);
  for (const char* cls : {"bundle", "drain-count"}) {
    SCOPED_TRACE(cls);
    long counted = 0;
    for (const auto& count : chart.values(withClass("g", cls), "data-count"))
      counted += std::stol(count);
    EXPECT_EQ(counted, 90);
  }
}

TEST(TqhTraceChart, NamesFromTheTraceCannotBreakTheDocument) {
  const std::string trace = start() +
                            R"({"t":5,"ev":"link-up","link":1,"transport":"<b>\"&amp;"}
{"t":6,"ev":"parent-message","p":1,"command":"<script>x</script>&\u0001\uffff","session":1,"size":10}
{"t":7,"ev":"consumed","p":1,"by":"]]><!--"}
{"t":8,"ev":"link-down","link":1,"cause":"</g></svg>","errno":null,"unsent":0}
)";
  for (const char* name : {"chart.svg", "chart.html"}) {
    SCOPED_TRACE(name);
    const bool html = std::string(name).ends_with(".html");
    const XmlDocument chart(chartOf(trace, name), html);
    ASSERT_TRUE(chart.parsed());
    EXPECT_EQ(chart.values(withClass("path", "arrow")).size(), 1u);
    const auto tips = chart.values(withClass("path", "arrow") + "/*[local-name()='title']");
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_NE(tips[0].find("<script>x</script>&"), std::string::npos) << tips[0];
    const auto link = chart.values(withClass("g", "link"));
    ASSERT_EQ(link.size(), 1u);
    EXPECT_NE(link[0].find("</g></svg>"), std::string::npos) << link[0];
    expectSelfContained(chart, html);
  }
}

TEST(TqhTraceChart, HtmlPageHoldsTheSameChart) {
  const std::string page = chartOf(breakTrace(), "chart.html");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  const XmlDocument chart(page, true);
  ASSERT_TRUE(chart.parsed());
  EXPECT_EQ(chart.values("//*[local-name()='svg']").size(), 1u);
  EXPECT_EQ(chart.values(withClass("path", "arrow")).size(), 4u);
  EXPECT_EQ(chart.values(withClass("path", "fate-lost")).size(), 3u);
  EXPECT_EQ(chart.values(withClass("g", "link"), "data-link"), std::vector<std::string>{"1"});
  expectSelfContained(chart, true);
}

// A message that an idle exit handed back is drawn as one that waited: a
// leg to tqh when read, naming the link that gave it back, and its arrow
// from tqh on the link that sent it, below that link's start.
TEST(TqhTraceChart, AMessageHandedBackGoesOnFromTheQueue) {
  const std::string trace = start() + R"({"t":100,"ev":"link-up","link":1,"transport":"cable"}
{"t":200,"ev":"parent-message","p":1,"command":"Put","session":1,"size":100}
{"t":201,"ev":"handed","p":1,"link":1,"from-queue":false}
{"t":300,"ev":"idle-exit","link":1}
{"t":301,"ev":"handed-back","p":1,"link":1}
{"t":302,"ev":"link-down","link":1,"cause":"idle exit","errno":null,"unsent":0}
{"t":900,"ev":"link-up","link":2,"transport":"cable"}
{"t":901,"ev":"handed","p":1,"link":2,"from-queue":true}
{"t":1000,"ev":"end","reason":"parent link ended","queued":0}
)";
  EXPECT_EQ(summaryOf(trace)["parent"]["fates"]["sent"], 1);
  const XmlDocument chart(chartOf(trace, "chart.svg"), false);
  ASSERT_TRUE(chart.parsed());
  const auto legs = chart.values(withClass("g", "msg") + "/*[local-name()='text']");
  ASSERT_EQ(legs.size(), 2u);
  EXPECT_EQ(legs[0], "#1 Put s1 \u00b7 link 1 handed it back");
  EXPECT_EQ(legs[1], "#1 Put s1 \u00b7 again, on link 2");
  // The arrow is below link 2's start: read its y from the path.
  const auto paths = chart.values(withClass("path", "arrow"), "d");
  ASSERT_EQ(paths.size(), 1u);
  const double arrowY = std::stod(paths[0].substr(paths[0].find(',') + 1));
  const auto lane = chart.values(withClass("g", "lane") + "/*[local-name()='text']", "y");
  const auto laneText = chart.values(withClass("g", "lane") + "/*[local-name()='text']");
  double up2 = -1;
  for (size_t i = 0; i < laneText.size(); ++i)
    if (laneText[i].find("link 2 up") != std::string::npos) up2 = std::stod(lane[i]);
  ASSERT_GT(up2, 0);
  EXPECT_GT(arrowY, up2 - 4);
}

// The demo's closing step, on the sample trace (the trace of a tqh that
// writes none is said so).
TEST(TqhTraceDemoStep, ShowsTheSummaryAndWritesTheChart) {
  testsupport::TempDir dir;
  const std::string step = sourcePath("tools/tqh-trace/show-trace");
  logtest::ChildProcess child(
      {"/bin/bash", step, toolPath(), sourcePath("tools/tqh-trace/sample-trace.jsonl"),
       dir.file("trace.svg")},
      {});
  const auto run = child.finish();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto lines = logtest::lines(run.out);
  for (const std::string& expected : std::vector<std::string>{
           "  parent \u2192 device: 5 messages: 0 consumed, 5 sent, 0 lost, 0 undecodable, 0 "
           "unsent at exit",
           "  device \u2192 parent: 5 messages: 2 relayed, 2 consumed, 1 undecodable",
           "  chart: " + dir.file("trace.svg") + " (open it in a browser)"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\nin:\n"
                                                                            << run.out;
  const XmlDocument chart(dir.read("trace.svg"), false);
  ASSERT_TRUE(chart.parsed());
  EXPECT_EQ(chart.values(withClass("path", "arrow")).size(), 10u);
  EXPECT_EQ(chart.values(withClass("g", "link")).size(), 3u);

  for (const bool empty : {false, true}) {
    if (empty) dir.write("empty.jsonl", "");
    logtest::ChildProcess none(
        {"/bin/bash", step, toolPath(), dir.file("empty.jsonl"), dir.file("none.svg")}, {});
    const auto said = none.finish();
    EXPECT_EQ(said.status, 0) << said.err;
    EXPECT_NE(said.out.find(empty ? "is empty" : "no trace at"), std::string::npos) << said.out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.svg")));
  }
}

}  // namespace
