// The trace and the live state of a real tqh between this test as its
// parent and tqh-devsim: the trace accounts for every message with one
// final fate that agrees with what each side received, even across a
// break in the middle of a queued drain; SIGUSR1 gives one state line and
// changes nothing else; a trace file that cannot keep up costs trace lines,
// never messages.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "e2e/E2eSupport.h"
#include "support/ProcessCpu.h"

namespace e2e {
namespace {

using nlohmann::json;

std::vector<json> traceLines(const std::string& path) {
  std::vector<json> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    json parsed = json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
    if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
  }
  return lines;
}

// Each parent message's final fate, as the trace tells it.
struct ParentFates {
  std::map<uint64_t, int64_t> session;  // by p
  std::map<uint64_t, std::string>
      fate;  // by p: "sent", "lost", "consumed", "queued", "undecodable"
  std::vector<std::string> faults;
  uint64_t queuedAtEnd = 0;
  bool ended = false;
};

ParentFates parentFates(const std::vector<json>& lines) {
  ParentFates out;
  std::map<uint64_t, std::vector<std::string>> events;
  for (const json& line : lines) {
    const std::string ev = line["ev"];
    if (ev == "end") {
      out.ended = true;
      out.queuedAtEnd = line["queued"];
    }
    if (!line.contains("p")) continue;
    const uint64_t p = line["p"];
    if (ev == "parent-message")
      out.session[p] = line["session"];
    else if (!out.session.count(p))
      out.faults.push_back("p " + std::to_string(p) + ": " + ev + " before its message");
    events[p].push_back(ev);
  }
  for (const auto& entry : events) {
    const uint64_t p = entry.first;
    const std::vector<std::string>& list = entry.second;
    const auto count = [&list](const char* ev) { return std::count(list.begin(), list.end(), ev); };
    const long finals = count("consumed") + count("parent-undecodable") + count("handed");
    if (finals > 1 || count("lost") > count("handed") || count("queued") > 1)
      out.faults.push_back("p " + std::to_string(p) + ": more than one fate");
    if (count("lost"))
      out.fate[p] = "lost";
    else if (count("handed"))
      out.fate[p] = "sent";
    else if (count("consumed"))
      out.fate[p] = "consumed";
    else if (count("parent-undecodable"))
      out.fate[p] = "undecodable";
    else if (count("queued"))
      out.fate[p] = "queued";
    else
      out.faults.push_back("p " + std::to_string(p) + ": no fate");
  }
  return out;
}

class TraceTest : public EndToEndTest {
 protected:
  std::string tracePath() const { return folder() + "/trace.jsonl"; }
  void TearDown() override {
    for (const char* name : {"TQ_TRACE", "TQ_TRACE_BODIES", "TQ_TEST_TRACE_BUFFER_BYTES"})
      unsetenv(name);
    EndToEndTest::TearDown();
  }
  // Ends tqh through its parent link and waits for its exit.
  void endTqh() {
    parent->closeToChild();
    const auto exit = parent->waitForExit(static_cast<int>(kPatience * 1000));
    EXPECT_TRUE(exit && exit->exited && exit->status == 0) << tqhOutput() << tqhErrors();
    parent.reset();
  }
};

TEST_F(TraceTest, EveryMessageHasOneFateThatAgreesWithWhatEachSideReceivedAcrossABreakInADrain) {
  setenv("TQ_TRACE", tracePath().c_str(), 1);
  // A small in-flight bound drains the queue in many steps.
  std::ofstream(prefsFolder() + "/tqh.conf") << "TQInFlightLimit = 131072\n";
  ASSERT_NO_FATAL_FAILURE(startDevsim({}));
  ASSERT_NO_FATAL_FAILURE(startTqh(std::string("lib-1")));
  // Queued while the device is away.
  constexpr int kQueued = 6000;  // 48 MB: a drain that lasts well past the break sent into it
  const std::string pad(8000, 'x');
  for (int i = 1; i <= kQueued; ++i)
    toTqh(message("Sync", i, PlistValue::dictionary({{"Pad", PlistValue::string(pad)}})));
  ASSERT_TRUE(waitForTqh("Sending message without a link, holding until link is present", kQueued));
  // The device comes and, while the queue drains, announces a frame no
  // link may take: tqh ends that link, and drains the rest on the next.
  ctl("attach dev-1");
  waitForService();
  ctl("send-raw dev-1 ff ff ff ff");
  ASSERT_TRUE(waitForTqh("Connection to tqc closed, attempting to reconnect..."));
  // The next link is up once tqh says so: its service start has reached the
  // device by then. The device's end of the first link may still look live
  // a while after (it reads what tqh had written into it before the break),
  // and the replies below must not be sent there.
  ASSERT_TRUE(eventually([&] { return tqhLinesStarting("Link to device established") >= 2; }));
  // Both ways on the new link: a Ping (its Pong stays in tqh) and replies.
  toTqh(message("Ping", kQueued + 1));
  constexpr int kReplies = 5;
  for (int i = 1; i <= kReplies; ++i)
    ctl("send dev-1 {\"Session\": " + std::to_string(i) + ", \"Command\": \"Reply\"}");
  int replies = 0;
  bool connectionInvalid = false;
  while (replies < kReplies) {
    const Plist m = fromTqh();
    ASSERT_TRUE(m) << "tqh relayed " << replies << " replies";
    if (commandOf(m) == "Reply") ++replies;
    if (commandOf(m) == "ConnectionInvalid") connectionInvalid = true;
  }
  EXPECT_TRUE(connectionInvalid);
  ASSERT_TRUE(waitForTqh("PONG"));
  // What the device received, on both links, apart from "Capabilities".
  std::set<int64_t> deviceGot;
  size_t deviceGotTotal = 0;
  for (const Plist& m : received()) {
    if (commandOf(m) == "Capabilities") continue;
    ++deviceGotTotal;
    deviceGot.insert(*m->get("Session")->int64Value());
  }
  endTqh();

  const std::vector<json> lines = traceLines(tracePath());
  ParentFates fates = parentFates(lines);
  EXPECT_TRUE(fates.faults.empty()) << ::testing::PrintToString(fates.faults);
  ASSERT_TRUE(fates.ended);
  EXPECT_EQ(fates.session.size(), static_cast<size_t>(kQueued + 1))
      << "every message from the parent has an id";
  std::map<std::string, size_t> byFate;
  for (const auto& [p, fate] : fates.fate) {
    ++byFate[fate];
    // Sent exactly when the device has it (the device keeps no record of
    // a Ping: its Pong, below, says that it came).
    if (fates.session[p] != kQueued + 1) {
      EXPECT_EQ(fate == "sent", deviceGot.count(fates.session[p]) == 1) << "p " << p << " " << fate;
    }
  }
  EXPECT_EQ(fates.fate[kQueued + 1], "sent");
  EXPECT_EQ(byFate["sent"], deviceGotTotal + 1) << "the device got no message twice";
  EXPECT_EQ(byFate["queued"], fates.queuedAtEnd);

  // The break: link 1 ended on the lying length with some of the queue not
  // yet handed to it, which then went to link 2 from the queue.
  uint64_t unsent = 0;
  uint64_t lostOnLink1 = 0;
  bool brokeInDrain = false;
  for (const json& line : lines) {
    if (line["ev"] == "lost" && line["link"] == 1) ++lostOnLink1;
    if (line["ev"] == "link-down" && line["link"] == 1) {
      EXPECT_EQ(line["cause"], "lying length");
      unsent = line["unsent"];
    }
    if (line["ev"] == "handed" && line["link"] == 2 && line["from-queue"] == true)
      brokeInDrain = true;
  }
  EXPECT_EQ(unsent, lostOnLink1);
  EXPECT_TRUE(brokeInDrain) << "the break came after the queue had drained";

  // The device's messages: each relayed or consumed, and the parent got the relayed ones.
  size_t deviceMessages = 0, relayed = 0, pongs = 0;
  for (const json& line : lines) {
    if (line["ev"] == "device-message") ++deviceMessages;
    if (line["ev"] == "relayed") ++relayed;
    if (line["ev"] == "consumed" && line.contains("d")) pongs += line["by"] == "Pong";
  }
  EXPECT_EQ(relayed, static_cast<size_t>(kReplies));
  EXPECT_EQ(pongs, 1u);
  EXPECT_EQ(deviceMessages, relayed + pongs);
}

TEST_F(TraceTest, SigUsr1WritesOneStateLineAndChangesNothingElse) {
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}));
  ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt));
  waitForService();
  constexpr int kRounds = 3;
  constexpr int kEach = 200;
  int sent = 0;
  for (int round = 1; round <= kRounds; ++round) {
    // Signals in the middle of traffic both ways.
    for (int i = 0; i < kEach; ++i) {
      toTqh(message("Hello", ++sent));
      if (i == kEach / 2) {
        ASSERT_EQ(kill(parent->childPid(), SIGUSR1), 0);
      }
    }
    for (int i = 0; i < kEach; ++i)
      ctl("send dev-1 {\"Session\": " + std::to_string(i) + ", \"Command\": \"Reply\"}");
    for (int i = 0; i < kEach; ++i)
      ASSERT_EQ(commandOf(fromTqh()), "Reply") << "round " << round << ", reply " << i;
    ASSERT_TRUE(eventually([&] {
      return countLinesStarting(tqhErrors(), "tqh state: ") == static_cast<size_t>(round);
    })) << tqhErrors();
  }
  EXPECT_EQ(waitForReceived(static_cast<size_t>(sent)).size(), static_cast<size_t>(sent))
      << "no message lost";
  const std::vector<std::string> commands = receivedCommands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "Hello"), sent);

  // The line says what is going on: now linked, then broken.
  ASSERT_EQ(kill(parent->childPid(), SIGUSR1), 0);
  ASSERT_TRUE(
      eventually([&] { return countLinesStarting(tqhErrors(), "tqh state: ") == kRounds + 1u; }));
  // The counts of what went out are bumped once a message is handed on, so
  // a peer may hold the last one an instant before the count says so: ask
  // again until both counts have caught up with what the peers got.
  std::string up = lastLineStarting(tqhErrors(), "tqh state: ");
  const auto patience = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
  while (up.find(" to-device=600 ") == std::string::npos ||
         up.find(" to-parent=600 ") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), patience) << "the counts never caught up: " << up;
    const size_t lines = countLinesStarting(tqhErrors(), "tqh state: ");
    ASSERT_EQ(kill(parent->childPid(), SIGUSR1), 0);
    ASSERT_TRUE(eventually([&] { return countLinesStarting(tqhErrors(), "tqh state: ") > lines; }));
    up = lastLineStarting(tqhErrors(), "tqh state: ");
  }
  for (const char* part :
       {" link=up ", " transport=cable ", " number=1 ", " idle-exited=no ", " queued=0 ",
        " from-parent=600 ", " to-device=600 ", " from-device=600 ", " to-parent=600 ", " links=1 ",
        " breaks=0 ", " last-end=\"none\" ", " notifier=listening"})
    EXPECT_NE(up.find(part), std::string::npos) << part << " in " << up;
  ctl("close dev-1");
  ASSERT_TRUE(waitForTqh("Connection to tqc closed, attempting to reconnect..."));
  ctl("detach dev-1");
  ASSERT_TRUE(eventually([&] {
    kill(parent->childPid(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return lastLineStarting(tqhErrors(), "tqh state: ").find(" link=down ") != std::string::npos;
  }));
  const std::string down = lastLineStarting(tqhErrors(), "tqh state: ");
  for (const char* part :
       {" link=down ", " transport=none ", " breaks=1 ", " last-end=\"device closed\" ",
        " last-end-link=1 ", " last-errno=none "})
    EXPECT_NE(down.find(part), std::string::npos) << part << " in " << down;
  EXPECT_EQ(tqhLinesStarting("Can't"), 0u) << tqhOutput();
}

TEST_F(TraceTest, ATraceFileThatCannotKeepUpCostsTraceLinesNeverMessages) {
  // A FIFO whose reader does not read until the end, with room for one
  // page, behind a small buffer. (A FIFO that no process reads at all is
  // refused at start: its open would wait.)
  const std::string fifo = folder() + "/trace.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  (void)fcntl(fd, F_SETPIPE_SZ, 4096);
  setenv("TQ_TRACE", fifo.c_str(), 1);
  setenv("TQ_TEST_TRACE_BUFFER_BYTES", "2048", 1);
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}));
  ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt));
  waitForService();
  constexpr int kEach = 300;
  for (int i = 1; i <= kEach; ++i) toTqh(message("Hello", i));
  for (int i = 1; i <= kEach; ++i)
    ctl("send dev-1 {\"Session\": " + std::to_string(i) + ", \"Command\": \"Reply\"}");
  for (int i = 1; i <= kEach; ++i) ASSERT_EQ(commandOf(fromTqh()), "Reply") << i;
  EXPECT_EQ(waitForReceived(kEach).size(), static_cast<size_t>(kEach));

  // Now read it: what was kept, and how much was not.
  std::string text;
  std::thread reader([&] {
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<size_t>(n));
    close(fd);
  });
  endTqh();
  reader.join();
  uint64_t dropped = 0;
  size_t kept = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const json parsed = json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    ++kept;
    if (parsed["ev"] == "trace-dropped") dropped += parsed["lines"].get<uint64_t>();
  }
  EXPECT_GT(kept, 0u);
  // Far more than the buffer holds happened: two lines or more for each message.
  EXPECT_GT(dropped, static_cast<uint64_t>(kEach));
}

// Trace files that tqh cannot use: a FIFO that no process reads (its open
// would wait), a file in a folder that does not exist, a device, and the
// places another user can aim it at or read it from in a shared folder: a
// symbolic link planted there (to a file that a shell reads, say), a file
// made in advance that others may read, one that belongs to another user.
// tqh says so once on standard error, leaves the file as it was, relays as
// without a trace, waits instead of trying the file again and again, and
// ends with its parent.
TEST_F(TraceTest, ATraceFileThatCannotBeUsedIsSaidOnceAndCostsNothingElse) {
  const std::string fifo = folder() + "/trace.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // What a link or a planted file must leave untouched.
  const std::string victim = folder() + "/victim";
  std::ofstream(victim) << "echo kept\n";
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  const std::string link = folder() + "/trace-link";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const std::string dangling = folder() + "/trace-dangling";
  ASSERT_EQ(symlink((folder() + "/made-through-the-link").c_str(), dangling.c_str()), 0);
  const std::string readable = folder() + "/trace-0644";
  std::ofstream(readable) << "planted\n";
  ASSERT_EQ(chmod(readable.c_str(), 0644), 0);
  const std::string shared = folder() + "/trace-0660";
  std::ofstream(shared) << "planted\n";
  ASSERT_EQ(chmod(shared.c_str(), 0660), 0);
  struct Case {
    std::string path;
    std::string line;
    std::string untouched;  // a file whose bytes must stay as they were
  };
  std::vector<Case> cases = {
      {fifo, "TQTrace: cannot open " + fifo + ": it is a FIFO that no process reads\n", ""},
      {folder() + "/missing/trace",
       "TQTrace: cannot open " + folder() + "/missing/trace: No such file or directory\n", ""},
      {"/dev/full",
       "TQTrace: cannot open /dev/full: it is a character device, not a FIFO or a regular file\n",
       ""},
      {link, "TQTrace: cannot open " + link + ": it is a symbolic link\n", victim},
      {dangling, "TQTrace: cannot open " + dangling + ": it is a symbolic link\n", ""},
      {readable,
       "TQTrace: cannot open " + readable +
           ": its mode 0644 lets other users in (no group or other permission bits, as chmod "
           "600)\n",
       readable},
      {shared,
       "TQTrace: cannot open " + shared +
           ": its mode 0660 lets other users in (no group or other permission bits, as chmod "
           "600)\n",
       shared},
  };
  // A file that another user made for tqh, even one only they and tqh's
  // user could read: only a superuser can make one here.
  const std::string theirs = folder() + "/trace-theirs";
  if (geteuid() == 0) {
    std::ofstream(theirs) << "planted\n";
    ASSERT_EQ(chmod(theirs.c_str(), 0600), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({theirs,
                     "TQTrace: cannot open " + theirs +
                         ": it belongs to another user (uid 65534, tqh runs as 0)\n",
                     theirs});
  }
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string bytesBefore = c.untouched.empty() ? "" : readFile(c.untouched);
    struct stat was {};
    if (!c.untouched.empty()) {
      ASSERT_EQ(stat(c.untouched.c_str(), &was), 0);
    }
    setenv("TQ_TRACE", c.path.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt));
    waitForService();
    constexpr int kEach = 20;
    for (int i = 1; i <= kEach; ++i) toTqh(message("Hello", i));
    ctl("send dev-1 {\"Session\": 1, \"Command\": \"Reply\"}");
    ASSERT_EQ(commandOf(fromTqh()), "Reply");
    // Quiet now: tqh waits, whatever its trace file did.
    const double before = testsupport::cpuSecondsOf(parent->childPid());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(testsupport::cpuSecondsOf(parent->childPid()) - before, 0.2)
        << "CPU seconds in half a second";
    EXPECT_EQ(tqhErrors(), c.line);
    endTqh();
    // The device sees that link end before the next tqh comes.
    ASSERT_TRUE(eventually([&] { return !syncUp("1"); }));
    if (!c.untouched.empty()) {
      EXPECT_EQ(readFile(c.untouched), bytesBefore);
      struct stat is {};
      ASSERT_EQ(stat(c.untouched.c_str(), &is), 0);
      EXPECT_EQ(is.st_mode, was.st_mode);
      EXPECT_EQ(is.st_uid, was.st_uid);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(folder() + "/made-through-the-link"));
  for (const std::string& made : {victim, link, dangling, readable, shared, theirs})
    std::remove(made.c_str());
}

// "%p" in the trace's name gives each run a file of its own, from the
// environment and from the preferences alike; "%%" is one "%".
TEST_F(TraceTest, APercentPInTheNameGivesEachRunItsOwnFile) {
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}));
  const std::string pattern = folder() + "/run-%p-100%%.jsonl";
  for (const bool fromPreferences : {false, true}) {
    SCOPED_TRACE(fromPreferences ? "TQTraceFile" : "TQ_TRACE");
    if (fromPreferences) {
      unsetenv("TQ_TRACE");
      std::ofstream(prefsFolder() + "/tqh.conf") << "TQTraceFile = " << pattern << "\n";
    } else {
      setenv("TQ_TRACE", pattern.c_str(), 1);
    }
    ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt));
    waitForService();
    const pid_t pid = parent->childPid();
    endTqh();
    ASSERT_TRUE(eventually([&] { return !syncUp("1"); }));
    const std::string file = folder() + "/run-" + std::to_string(pid) + "-100%.jsonl";
    const std::vector<json> lines = traceLines(file);
    ASSERT_FALSE(lines.empty()) << "no trace at " << file;
    EXPECT_EQ(lines.front()["ev"], "start");
    EXPECT_EQ(lines.front()["pid"], pid);
    EXPECT_EQ(lines.back()["ev"], "end");
    std::remove(file.c_str());
  }
  EXPECT_FALSE(std::filesystem::exists(pattern)) << "the name was taken as written";
}

}  // namespace
}  // namespace e2e
