// The soak's checks, fed with made-up runs: each fault the soak exists to
// catch must give a finding of its kind, and what the system may do by
// design (a message lost with a broken link, one dropped at the parent's
// close) must not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/tqh-soak/SoakLedger.h"

namespace {

// Times in milliseconds, as the ledger's nanoseconds.
int64_t at(int64_t ms) { return ms * 1000000; }

// rfind() with position 0 can match only at the very start, so this is a prefix test. The colon
// makes the kind match whole: "parent" does not match a finding that begins with "parent loss:".
bool hasKind(const std::vector<std::string>& findings, const std::string& kind) {
  for (const std::string& f : findings)
    if (f.rfind(kind + ":", 0) == 0) return true;
  return false;
}

// Joins the findings one to a line, for the message of a failed expectation.
std::string all(const std::vector<std::string>& findings) {
  std::string text;
  for (const std::string& f : findings) text += f + "\n";
  return text;
}

// A run with a library identifier: each link gets "Capabilities" first.
class LedgerTest : public ::testing::Test {
 protected:
  SoakLedger ledger{true};
  // Filled in by check(), so a test reads it after that call.
  SoakLedger::Totals totals;

  // Opens a link and reports a correct "Capabilities" at once, so that tests about other matters
  // start without a finding of that kind. Tests of the capabilities themselves call
  // connectionOpened() directly.
  uint32_t open(int64_t ms, uint64_t device = 1) {
    const uint32_t link = ledger.connectionOpened(device, at(ms));
    ledger.deviceGotCapabilities(link, true);
    return link;
  }
  // The ledger numbers the parent's messages itself, from 1 and on across links: send(3, ...)
  // followed by send(1, ...) makes 1, 2, 3 and then 4. The sequence numbers given to deliver()
  // rely on this.
  void send(int count, int64_t ms) {
    for (int i = 0; i < count; ++i) ledger.parentWillSend(at(ms));
  }
  void deliver(uint32_t link, std::initializer_list<uint32_t> seqs, int64_t ms) {
    for (const uint32_t seq : seqs) ledger.deviceGotParentMessage(link, seq, at(ms));
  }
  // The cause is recorded before the end, which follows 1 ms later: end(one, cause, 30) puts the
  // cause at 30 ms and the end at 31 ms. With None just the end is recorded.
  void end(uint32_t link, SoakEnd cause, int64_t ms) {
    if (cause != SoakEnd::None) ledger.setCause(link, cause, at(ms));
    ledger.connectionEnded(link, at(ms + 1));
  }
  std::vector<std::string> check() { return ledger.check(totals); }
};

TEST_F(LedgerTest, AnOrderlyRunHasNoFinding) {
  const uint32_t one = open(0);
  send(3, 10);
  deliver(one, {1, 2, 3}, 20);
  const uint32_t reply = ledger.deviceWillSend(one, SoakLedger::DeviceKind::Relayed, at(30));
  // A pong is not passed on to the parent, so no parentGotDeviceMessage() follows for it. It is
  // counted in deviceConsumed below, while the two relayed messages make up deviceDelivered.
  ledger.deviceWillSend(one, SoakLedger::DeviceKind::Pong, at(31));
  ledger.parentGotDeviceMessage(reply);
  end(one, SoakEnd::DeviceClose, 40);
  // The notice for link 1's break has to come before the first message the parent gets from link
  // 2.
  ledger.parentGotConnectionInvalid();
  const uint32_t two = open(50);
  send(1, 60);
  deliver(two, {4}, 61);
  ledger.parentGotDeviceMessage(
      ledger.deviceWillSend(two, SoakLedger::DeviceKind::Relayed, at(62)));
  // By a quiet moment each break so far must have been told; here that is one break and one
  // notice.
  ledger.quietMoment();

  const auto findings = check();
  EXPECT_TRUE(findings.empty()) << all(findings);
  EXPECT_EQ(totals.parentSent, 4u);
  EXPECT_EQ(totals.parentDelivered, 4u);
  EXPECT_EQ(totals.deviceDelivered, 2u);
  EXPECT_EQ(totals.deviceConsumed, 1u);
  EXPECT_EQ(totals.connectionInvalid, 1u);
}

// Parent to device: what each arrival pattern must give.
struct ParentCase {
  const char* name;
  // Link 1 carries `first`, ends by `cause` at 100 ms; link 2 carries
  // `second`. Messages 1..5 are sent at 10 ms.
  std::vector<uint32_t> first;
  SoakEnd cause;
  std::vector<uint32_t> second;
  const char* kind;  // the finding expected, or nullptr for none
  // Compared only when kind is nullptr, so the 0 in the rows that expect a finding is not checked.
  uint64_t lostInBreaks;
};

class ParentOrderTest : public LedgerTest, public ::testing::WithParamInterface<ParentCase> {};

TEST_P(ParentOrderTest, JudgesTheArrivals) {
  const ParentCase& c = GetParam();
  // The five messages are recorded before link 1 ends, so a break there can account for those that
  // went missing with it.
  send(5, 10);
  const uint32_t one = open(0);
  for (const uint32_t seq : c.first) ledger.deviceGotParentMessage(one, seq, at(50));
  end(one, c.cause, 100);
  // An idle exit does not count as a break, and a notice for it would itself be a finding, so the
  // notice depends on the cause.
  if (soakEndIsBreak(c.cause)) ledger.parentGotConnectionInvalid();
  const uint32_t two = open(200);
  for (const uint32_t seq : c.second) ledger.deviceGotParentMessage(two, seq, at(250));

  // A row with a kind asks for at least one such finding and tolerates others; a row without one
  // asks for no finding of whatever kind.
  const auto findings = check();
  if (c.kind) {
    EXPECT_TRUE(hasKind(findings, c.kind)) << all(findings);
  } else {
    EXPECT_TRUE(findings.empty()) << all(findings);
    EXPECT_EQ(totals.parentLostInBreaks, c.lostInBreaks);
  }
}

// A gap is excused only where a link broke. In LostWithTheBrokenLink, 3 and 4 are missing between
// 2 on link 1 and 5 on link 2, which gives two lost in breaks. LostWithAnIdleExit lacks 2 but has
// no break. LostInsideOneLink lacks 2 although 3 came later on the same link, so the break cannot
// be to blame. LostAtTheEnd lacks 4 and 5, and link 2 did not break. An arrival that repeats, goes
// backwards or exceeds the five sent is an order finding instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParentOrderTest,
    ::testing::Values(
        ParentCase{"AllThrough", {1, 2, 3}, SoakEnd::DeviceClose, {4, 5}, nullptr, 0},
        ParentCase{"LostWithTheBrokenLink", {1, 2}, SoakEnd::MidFrame, {5}, nullptr, 2},
        ParentCase{"AllThroughAnIdleExit", {1, 2}, SoakEnd::IdleExit, {3, 4, 5}, nullptr, 0},
        ParentCase{"LostWithAnIdleExit", {1}, SoakEnd::IdleExit, {3, 4, 5}, "parent loss", 0},
        ParentCase{"LostInsideOneLink", {1, 3}, SoakEnd::DeviceClose, {4, 5}, "parent loss", 0},
        ParentCase{"Twice", {1, 2, 3}, SoakEnd::DeviceClose, {3, 4, 5}, "parent order", 0},
        ParentCase{
            "ReorderedAcrossLinks", {1, 2, 4}, SoakEnd::DeviceClose, {3, 5}, "parent order", 0},
        ParentCase{
            "ReorderedInsideALink", {2, 1}, SoakEnd::DeviceClose, {3, 4, 5}, "parent order", 0},
        ParentCase{"LostAtTheEnd", {1, 2}, SoakEnd::DeviceClose, {3}, "parent loss", 0},
        ParentCase{"NeverSent", {1, 2, 3}, SoakEnd::DeviceClose, {4, 5, 9}, "parent order", 0}),
    [](const ::testing::TestParamInfo<ParentCase>& param) {
      // The name becomes part of the test's name, so googletest wants it unique within the suite
      // and made of letters, digits and underscores.
      return std::string(param.param.name);
    });

TEST_F(LedgerTest, ALossNeedsABreakAfterTheMessageWasSent) {
  const uint32_t one = open(0);
  send(1, 10);
  deliver(one, {1}, 20);
  end(one, SoakEnd::DeviceClose, 30);
  ledger.parentGotConnectionInvalid();
  const uint32_t two = open(40);
  // Sent after link 1 had gone, so it waited for link 2, which has no break.
  send(2, 50);
  // Message 2 is skipped. Link 1's break had been told and link 2 was open before 2 was sent, so
  // that break does not excuse it.
  deliver(two, {3}, 60);
  EXPECT_TRUE(hasKind(check(), "parent loss"));
}

TEST_F(LedgerTest, ALossBeforeTqhNoticedTheEndIsInTheBreak) {
  const uint32_t one = open(0);
  send(1, 10);
  deliver(one, {1}, 20);
  end(one, SoakEnd::DeviceClose, 30);
  // Sent after the device saw the end, handed by tqh to the dead link
  // before it learnt of the end.
  send(1, 40);
  // Message 2 is stamped 40 ms, later than the end of link 1 at 31 ms, yet it was sent before this
  // notice and before link 2 opened. Its loss therefore still belongs to the break, unlike in the
  // test above, where the message was sent after both.
  ledger.parentGotConnectionInvalid();
  const uint32_t two = open(50);
  send(1, 60);
  deliver(two, {3}, 70);
  const auto findings = check();
  EXPECT_TRUE(findings.empty()) << all(findings);
  EXPECT_EQ(totals.parentLostInBreaks, 1u);
}

TEST_F(LedgerTest, MessagesSentWhileClosingMayBeLost) {
  const uint32_t one = open(0);
  send(2, 10);
  deliver(one, {1, 2}, 20);
  // Of messages 3 to 5, sent from here on, only 3 arrives. The other two count as lost at the
  // close and need no broken link as an excuse.
  ledger.closingBegins();
  send(3, 30);
  deliver(one, {3}, 40);
  const auto findings = check();
  EXPECT_TRUE(findings.empty()) << all(findings);
  EXPECT_EQ(totals.parentLostAtClose, 2u);
}

TEST_F(LedgerTest, CapabilitiesMustOpenEveryLink) {
  send(1, 0);
  // Opened without open(), which would report the capabilities before the message and so hide the
  // fault under test.
  const uint32_t link = ledger.connectionOpened(1, at(0));
  ledger.deviceGotParentMessage(link, 1, at(1));
  ledger.deviceGotCapabilities(link, true);
  const auto findings = check();
  EXPECT_TRUE(hasKind(findings, "capabilities")) << all(findings);
  EXPECT_EQ(findings.size(), 2u) << all(
      findings);  // the message before it, and it after the message
}

TEST_F(LedgerTest, CapabilitiesTwiceOrWithoutTheIdentifier) {
  const uint32_t twice = open(0);
  // open() has already reported the capabilities once, so this is the surplus one. Together with
  // the link whose identifier is wrong it makes the two findings expected.
  ledger.deviceGotCapabilities(twice, true);
  const uint32_t wrong = ledger.connectionOpened(1, at(10));
  ledger.deviceGotCapabilities(wrong, false);
  EXPECT_EQ(check().size(), 2u);
}

TEST(LedgerWithoutLibrary, CapabilitiesAreAFinding) {
  SoakLedger ledger(false);
  const uint32_t link = ledger.connectionOpened(1, 0);
  // For a ledger built with false, any "Capabilities" is a finding, whatever the flag says. The
  // message that follows adds none, hence exactly one.
  ledger.deviceGotCapabilities(link, false);
  ledger.parentWillSend(0);
  ledger.deviceGotParentMessage(link, 1, 1);
  SoakLedger::Totals totals;
  const auto findings = ledger.check(totals);
  ASSERT_EQ(findings.size(), 1u) << all(findings);
  EXPECT_TRUE(hasKind(findings, "capabilities"));
}

// "ConnectionInvalid" against the breaks of the links before.
struct InvalidCase {
  const char* name;
  SoakEnd cause;  // how link 1 ended
  int invalids;   // how many the parent got before link 2's message
  bool finding;
};

class ConnectionInvalidTest : public LedgerTest,
                              public ::testing::WithParamInterface<InvalidCase> {};

// The message from link 2 is the point of comparison: when it reaches the parent, the notices
// received so far must match the breaks of the links before it. That is why the notices are
// reported first.
TEST_P(ConnectionInvalidTest, OnePerBreakBeforeTheNextLinksMessages) {
  const InvalidCase& c = GetParam();
  const uint32_t one = open(0);
  end(one, c.cause, 10);
  for (int i = 0; i < c.invalids; ++i) ledger.parentGotConnectionInvalid();
  const uint32_t two = open(20);
  ledger.parentGotDeviceMessage(
      ledger.deviceWillSend(two, SoakLedger::DeviceKind::Relayed, at(30)));
  const auto findings = check();
  // Compares both ways, so a row that expects no finding fails on a false alarm too. Findings of
  // other kinds are not looked at here.
  EXPECT_EQ(hasKind(findings, "ConnectionInvalid"), c.finding) << all(findings);
}

// A break wants exactly one notice, so both none and two are findings. An idle exit wants none, so
// a single notice is already too many.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionInvalidTest,
    ::testing::Values(InvalidCase{"BreakTold", SoakEnd::DeviceClose, 1, false},
                      InvalidCase{"DetachTold", SoakEnd::Detach, 1, false},
                      InvalidCase{"BrokerRestartTold", SoakEnd::BrokerRestart, 1, false},
                      InvalidCase{"BrokerRestartNotTold", SoakEnd::BrokerRestart, 0, true},
                      InvalidCase{"OversizeTold", SoakEnd::Oversize, 1, false},
                      InvalidCase{"BreakNotTold", SoakEnd::MidFrame, 0, true},
                      InvalidCase{"BreakToldTwice", SoakEnd::DeviceClose, 2, true},
                      InvalidCase{"IdleExitQuiet", SoakEnd::IdleExit, 0, false},
                      InvalidCase{"IdleExitTold", SoakEnd::IdleExit, 1, true}),
    [](const ::testing::TestParamInfo<InvalidCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(LedgerTest, ConnectionInvalidAfterTheMessagesOfItsOwnLink) {
  const uint32_t one = open(0);
  const uint32_t message = ledger.deviceWillSend(one, SoakLedger::DeviceKind::Relayed, at(5));
  end(one, SoakEnd::DeviceClose, 10);
  // The break was told before a message that the link carried before it.
  ledger.parentGotConnectionInvalid();
  // No link before link 1 had broken, so no notice was due by the time this message arrived, yet
  // one had been given.
  ledger.parentGotDeviceMessage(message);
  EXPECT_TRUE(hasKind(check(), "ConnectionInvalid"));
}

TEST_F(LedgerTest, TheQuietMomentCountsEveryBreakSoFar) {
  const uint32_t one = open(0);
  end(one, SoakEnd::Detach, 10);
  // Link 2 sends nothing, so no message from it prompts the comparison; the quiet moment has to
  // find the untold break.
  open(20);
  ledger.quietMoment();  // the break of link 1 never told
  EXPECT_TRUE(hasKind(check(), "ConnectionInvalid"));
}

// Device to parent.
struct DeviceCase {
  const char* name;
  SoakLedger::DeviceKind kind;
  bool arrives;
  SoakEnd cause;  // how its link ended afterwards
  // The kind expected, or nullptr when the run must give no finding at all.
  const char* finding;
};

class DeviceDeliveryTest : public LedgerTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceDeliveryTest, JudgesOneMessage) {
  const DeviceCase& c = GetParam();
  const uint32_t one = open(0);
  const uint32_t seq = ledger.deviceWillSend(one, c.kind, at(5));
  // The arrival is reported before the link ends. After the notice it would give a
  // "ConnectionInvalid" finding of its own, as a test above shows.
  if (c.arrives) ledger.parentGotDeviceMessage(seq);
  end(one, c.cause, 10);
  if (soakEndIsBreak(c.cause)) ledger.parentGotConnectionInvalid();
  const auto findings = check();
  if (c.finding) {
    EXPECT_TRUE(hasKind(findings, c.finding)) << all(findings);
  } else {
    EXPECT_TRUE(findings.empty()) << all(findings);
  }
}

// A message sent before the link ends by a close, a half frame or an oversized length must still
// reach the parent. A detachment or a broker restart may take it along without a finding. For a
// pong it is the other way round: it is expected to stop on the way, and its arrival is the fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceDeliveryTest,
    ::testing::Values(DeviceCase{"Relayed", SoakLedger::DeviceKind::Relayed, true,
                                 SoakEnd::DeviceClose, nullptr},
                      DeviceCase{"LostBeforeAClose", SoakLedger::DeviceKind::Relayed, false,
                                 SoakEnd::DeviceClose, "device loss"},
                      DeviceCase{"LostBeforeAHalfFrame", SoakLedger::DeviceKind::Relayed, false,
                                 SoakEnd::MidFrame, "device loss"},
                      DeviceCase{"LostBeforeALyingLength", SoakLedger::DeviceKind::Relayed, false,
                                 SoakEnd::Oversize, "device loss"},
                      DeviceCase{"LostInADetachment", SoakLedger::DeviceKind::Relayed, false,
                                 SoakEnd::Detach, nullptr},
                      DeviceCase{"LostInABrokerRestart", SoakLedger::DeviceKind::Relayed, false,
                                 SoakEnd::BrokerRestart, nullptr},
                      DeviceCase{"PongConsumed", SoakLedger::DeviceKind::Pong, false,
                                 SoakEnd::DeviceClose, nullptr},
                      DeviceCase{"PongRelayed", SoakLedger::DeviceKind::Pong, true,
                                 SoakEnd::DeviceClose, "device order"}),
    [](const ::testing::TestParamInfo<DeviceCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(LedgerTest, DeviceMessagesKeepTheirOrderAndComeOnce) {
  const uint32_t one = open(0);
  const uint32_t a = ledger.deviceWillSend(one, SoakLedger::DeviceKind::Relayed, at(1));
  const uint32_t b = ledger.deviceWillSend(one, SoakLedger::DeviceKind::Relayed, at(2));
  ledger.parentGotDeviceMessage(b);
  // This one arrives after a later message and so breaks the order; the next call repeats one
  // already received. The test asks for the kind of finding, not for a count.
  ledger.parentGotDeviceMessage(a);
  ledger.parentGotDeviceMessage(b);
  const auto findings = check();
  EXPECT_TRUE(hasKind(findings, "device order")) << all(findings);
}

// Only a wake that had to be heard and was not is a finding; the totals
// count every wake, heard or not.
TEST_F(LedgerTest, AnUnheardWakeIsAFindingOnlyWhenItWasDue) {
  struct Wake {
    bool heard, due;
  };
  // Of the five, the second, fourth and fifth are unheard, and the first and fourth were due. Only
  // the fourth is both, which gives the totals 5, 3, 2 and 1 and the single finding.
  const Wake wakes[] = {{true, true}, {false, false}, {true, false}, {false, true}, {false, false}};
  for (const Wake& w : wakes) ledger.wakePosted(w.heard, w.due, "(in a test)");
  const auto findings = check();
  size_t notifier = 0;
  for (const std::string& f : findings) notifier += f.rfind("notifier:", 0) == 0;
  EXPECT_EQ(notifier, 1u) << all(findings);
  EXPECT_EQ(findings.size(), 1u) << all(findings);
  EXPECT_EQ(totals.wakes, 5u);
  EXPECT_EQ(totals.wakesUnheard, 3u);
  EXPECT_EQ(totals.wakesDue, 2u);
  EXPECT_EQ(totals.wakesDueUnheard, 1u);
}

TEST_F(LedgerTest, AFailedSendIsNoLoss) {
  const uint32_t one = open(0);
  // Takes the message back out of the count, so deviceSent ends at 0. Without this call it would
  // be a device loss, since a close does not excuse a message that was sent.
  ledger.deviceSendFailed(ledger.deviceWillSend(one, SoakLedger::DeviceKind::Relayed, at(1)));
  end(one, SoakEnd::DeviceClose, 10);
  ledger.parentGotConnectionInvalid();
  const auto findings = check();
  EXPECT_TRUE(findings.empty()) << all(findings);
  EXPECT_EQ(totals.deviceSent, 0u);
}

TEST_F(LedgerTest, FindingsOfOneKindAreCountedBeyondTheFirstFew) {
  const uint32_t one = open(0);
  for (int i = 0; i < 12; ++i) ledger.deviceWillSend(one, SoakLedger::DeviceKind::Relayed, at(1));
  end(one, SoakEnd::Oversize, 10);
  // Tells the break, so that no "ConnectionInvalid" finding is added to the six counted below.
  ledger.parentGotConnectionInvalid();
  const auto findings = check();
  // Twelve messages are lost, but the list stays short: five findings are written out and a sixth,
  // placed last, stands for the other 7.
  ASSERT_EQ(findings.size(), 6u) << all(findings);
  EXPECT_NE(findings.back().find("7 more"), std::string::npos) << findings.back();
}

}  // namespace
