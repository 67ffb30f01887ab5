// The trace's compact records: each becomes, on the writer's thread, the
// line the trace would have formatted at once, byte for byte; a record with
// a line behind it becomes both lines, at the same time.
#include "trace/TQTraceRecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Gives each case its event, its id and the same link, 3. Because the link is always set, an
// expected line without "link" checks that the event's format leaves it out, not that there was no
// value to print.
TQTraceRecord record(TQTraceEvent event, uint64_t id) {
  TQTraceRecord r;
  r.event = event;
  r.id = id;
  r.link = 3;
  return r;
}

// Each case pairs a record and its text with the exact line expected at time 7. A case holds its
// own copy of the record, so `r` can be changed and pushed again within a block.
TEST(TQTraceRecord, EachRecordIsTheLineOfItsEvent) {
  struct Case {
    TQTraceRecord record;
    std::string text;
    std::string line;
  };
  std::vector<Case> cases;
  {
    // The id is printed under "p" for a parent's message and under "d" for a device's.
    TQTraceRecord r = record(TQTraceEvent::ParentMessage, 12);
    r.flag = true;
    // The largest 32-bit unsigned value: a signed conversion on the way would print -1.
    r.session = 4294967295u;
    r.size = 126;
    cases.push_back(
        {r, "Hello",
         R"({"t":7,"ev":"parent-message","p":12,"command":"Hello","session":4294967295,"size":126})"
         "\n"});
    // With the flag clear and no text, the command is null, not an empty string.
    r.flag = false;
    cases.push_back(
        {r, "",
         R"({"t":7,"ev":"parent-message","p":12,"command":null,"session":4294967295,"size":126})"
         "\n"});
  }
  {
    TQTraceRecord r = record(TQTraceEvent::DeviceMessage, 5);
    r.flag = true;
    r.session = 9;
    r.size = 1;
    // Texts that need escapes, or are not UTF-8, take the JSON writer's way.
    cases.push_back(
        {r, "a\"b\\c\x01",
         R"({"t":7,"ev":"device-message","d":5,"link":3,"command":"a\"b\\c\u0001","session":9,"size":1})"
         "\n"});
    cases.push_back(
        {r, "caf\xc3\xa9 \xff",
         "{\"t\":7,\"ev\":\"device-message\",\"d\":5,\"link\":3,\"command\":\"caf\xc3\xa9 "
         "\\ufffd\",\"session\":9,\"size\":1}\n"});
    // A name far longer than the others must come out whole, not cut.
    const std::string longName(700, 'x');
    cases.push_back({r, longName,
                     "{\"t\":7,\"ev\":\"device-message\",\"d\":5,\"link\":3,\"command\":\"" +
                         longName + "\",\"session\":9,\"size\":1}\n"});
  }
  {
    TQTraceRecord r = record(TQTraceEvent::DeviceUndecodable, 6);
    r.size = 17;
    cases.push_back({r, "",
                     R"({"t":7,"ev":"device-undecodable","d":6,"link":3,"size":17})"
                     "\n"});
  }
  {
    TQTraceRecord r = record(TQTraceEvent::Queued, 8);
    // A record of its own for this event carries the depth in `size`: 2 here is printed as
    // "depth":2.
    r.size = 2;
    r.bytes = 300;
    cases.push_back({r, "",
                     R"({"t":7,"ev":"queued","p":8,"depth":2,"bytes":300})"
                     "\n"});
  }
  {
    TQTraceRecord r = record(TQTraceEvent::Handed, 8);
    // The flag that marks a command in a message is "from-queue" here.
    r.flag = true;
    cases.push_back({r, "",
                     R"({"t":7,"ev":"handed","p":8,"link":3,"from-queue":true})"
                     "\n"});
    r.flag = false;
    cases.push_back({r, "",
                     R"({"t":7,"ev":"handed","p":8,"link":3,"from-queue":false})"
                     "\n"});
  }
  cases.push_back({record(TQTraceEvent::Lost, 9), "",
                   R"({"t":7,"ev":"lost","p":9,"link":3})"
                   "\n"});
  cases.push_back({record(TQTraceEvent::HandedBack, 9), "",
                   R"({"t":7,"ev":"handed-back","p":9,"link":3})"
                   "\n"});
  cases.push_back({record(TQTraceEvent::Relayed, 10), "",
                   R"({"t":7,"ev":"relayed","d":10})"
                   "\n"});
  // Both consumed events print the same "ev"; only the key of the id, "p" or "d", tells them
  // apart.
  cases.push_back({record(TQTraceEvent::ConsumedParent, 11), "Ping",
                   R"({"t":7,"ev":"consumed","p":11,"by":"Ping"})"
                   "\n"});
  cases.push_back({record(TQTraceEvent::ConsumedDevice, 11), "Po\"ng",
                   R"({"t":7,"ev":"consumed","d":11,"by":"Po\"ng"})"
                   "\n"});
  // The id, 0, is not printed for this event.
  cases.push_back({record(TQTraceEvent::IdleExit, 0), "",
                   R"({"t":7,"ev":"idle-exit","link":3})"
                   "\n"});
  for (const Case& c : cases) {
    // Text already in the buffer must survive, since lines are appended to it.
    std::string out = "before\n";
    TQTraceAppendRecordLines(out, 7, c.record, c.text);
    EXPECT_EQ(out, "before\n" + c.line);
  }
}

TEST(TQTraceRecord, AMessageWithItsFirstFateIsTwoLinesAtOneTime) {
  TQTraceRecord r = record(TQTraceEvent::ParentMessage, 21);
  r.flag = true;
  r.session = 2;
  r.size = 74;
  const std::string message =
      R"({"t":99,"ev":"parent-message","p":21,"command":"Hello","session":2,"size":74})"
      "\n";
  // The flag is true for the command, so the false in the second line can only come from
  // `fromQueue`.
  r.then = TQTraceEvent::Handed;
  r.fromQueue = false;
  std::string out;
  TQTraceAppendRecordLines(out, 99, r, "Hello");
  EXPECT_EQ(out, message + R"({"t":99,"ev":"handed","p":21,"link":3,"from-queue":false})"
                           "\n");

  r.then = TQTraceEvent::Queued;
  r.depth = 4;
  r.bytes = 512;
  out.clear();
  TQTraceAppendRecordLines(out, 99, r, "Hello");
  EXPECT_EQ(out, message + R"({"t":99,"ev":"queued","p":21,"depth":4,"bytes":512})"
                           "\n")
      << "the queue's depth, not the message's size";

  // The flag is left unset, so the command is null. Both lines take their id from the one record,
  // and the second omits the link the first prints.
  TQTraceRecord d = record(TQTraceEvent::DeviceMessage, 4);
  d.session = 3;
  d.size = 101;
  d.then = TQTraceEvent::Relayed;
  out.clear();
  TQTraceAppendRecordLines(out, 5, d, "");
  EXPECT_EQ(out,
            R"({"t":5,"ev":"device-message","d":4,"link":3,"command":null,"session":3,"size":101})"
            "\n"
            R"({"t":5,"ev":"relayed","d":4})"
            "\n");
}

}  // namespace
