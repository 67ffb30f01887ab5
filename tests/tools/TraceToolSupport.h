// Shared by the tqh-trace tests: running the tool of the build tree on a
// trace written to a scratch folder, and the hand-written traces.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "support/LogTestSupport.h"
#include "support/TempDir.h"

namespace tracetest {

inline std::string toolPath() { return logtest::builtProgram("tools/tqh-trace/tqh-trace"); }

// The source tree ($TQ_SOURCE_DIR), for the sample trace and the demo step.
inline std::string sourcePath(const std::string& relative) {
  const char* source = std::getenv("TQ_SOURCE_DIR");
  return std::string(source ? source : ".") + "/" + relative;
}

// Runs tqh-trace with `args`; "TRACE" among them stands for a file holding
// `trace`. With `input`, the tool reads it on its standard input.
inline logtest::ChildProcess::Result runTrace(
    const std::vector<std::string>& args, const std::string& trace = {},
    const std::optional<std::string>& input = std::nullopt) {
  testsupport::TempDir dir;
  dir.write("trace.jsonl", trace);
  std::vector<std::string> argv{toolPath()};
  if (input) {
    dir.write("stdin", *input);
    argv = {"/bin/sh", "-c", "exec \"$@\" <\"$0\"", dir.file("stdin"), toolPath()};
  }
  for (const auto& a : args) argv.push_back(a == "TRACE" ? dir.file("trace.jsonl") : a);
  logtest::ChildProcess child(argv, {});
  EXPECT_TRUE(child.started());
  return child.finish();
}

inline nlohmann::json summaryOf(const std::string& trace) {
  const auto run = runTrace({"--summary", "--json", "TRACE"}, trace);
  EXPECT_EQ(run.status, 0) << run.err;
  return nlohmann::json::parse(run.out, nullptr, false);
}

inline std::string start() {
  return R"({"t":0,"ev":"start","wall":"2026-12-25T06:00:00.000000Z","pid":7,"target":"dev-1",)"
         R"("library":null,"version":"1.0.0","bodies":true})"
         "\n";
}

// Every event kind once or more: a failed service step, a link that
// carries a message each way, a consumed and an undecodable message each
// way, an idle exit, dropped lines and the end.
inline std::string everyKindTrace() {
  return start() + R"({"t":10,"ev":"notifier","state":"deaf","error":-3,"text":"no service"}
{"t":20,"ev":"search"}
{"t":30,"ev":"attached","device":"dev-1","transport":"cable","target":true}
{"t":40,"ev":"service","link":1,"step":"Connect","ok":false,"error":-5,"text":"refused"}
{"t":1000,"ev":"service","link":2,"step":"Connect","ok":true}
{"t":1100,"ev":"link-up","link":2,"transport":"cable"}
{"t":1200,"ev":"parent-message","p":1,"command":"Hello","session":4,"size":527,"body":{"Command":"Hello","Session":4}}
{"t":1210,"ev":"handed","p":1,"link":2,"from-queue":false}
{"t":1300,"ev":"parent-message","p":2,"command":"Filtered","session":4,"size":60}
{"t":1310,"ev":"consumed","p":2,"by":"filter Filtered"}
{"t":1400,"ev":"parent-undecodable","p":3,"size":9}
{"t":1500,"ev":"device-message","d":1,"link":2,"command":"HelloReply","session":4,"size":300}
{"t":1510,"ev":"relayed","d":1}
{"t":1600,"ev":"device-message","d":2,"link":2,"command":"IdleExit","session":0,"size":70}
{"t":1610,"ev":"consumed","d":2,"by":"IdleExit"}
{"t":1620,"ev":"idle-exit","link":2}
{"t":1700,"ev":"device-undecodable","d":3,"link":2,"size":5}
{"t":1800,"ev":"link-down","link":2,"cause":"idle exit","errno":null,"unsent":0}
{"t":1900,"ev":"detached","device":"dev-1","transport":"cable","target":true}
{"t":2000,"ev":"trace-dropped","lines":2}
{"t":2100,"ev":"end","reason":"parent link ended","queued":0}
)";
}

// A link that breaks with three of the four messages handed to it unwritten.
inline std::string breakTrace() {
  return start() + R"({"t":100,"ev":"link-up","link":1,"transport":"wifi"}
{"t":200,"ev":"parent-message","p":1,"command":"Put","session":1,"size":100}
{"t":201,"ev":"handed","p":1,"link":1,"from-queue":false}
{"t":210,"ev":"parent-message","p":2,"command":"Put","session":1,"size":100}
{"t":211,"ev":"handed","p":2,"link":1,"from-queue":false}
{"t":220,"ev":"parent-message","p":3,"command":"Put","session":1,"size":100}
{"t":221,"ev":"handed","p":3,"link":1,"from-queue":false}
{"t":230,"ev":"parent-message","p":4,"command":"Put","session":1,"size":100}
{"t":231,"ev":"handed","p":4,"link":1,"from-queue":false}
{"t":500,"ev":"lost","p":2,"link":1}
{"t":500,"ev":"lost","p":3,"link":1}
{"t":500,"ev":"lost","p":4,"link":1}
{"t":510,"ev":"link-down","link":1,"cause":"write failed","errno":32,"unsent":3}
{"t":520,"ev":"search"}
{"t":900,"ev":"end","reason":"parent link ended","queued":0}
)";
}

}  // namespace tracetest
