// tqh-devsim as scripts and people run it: the declared devices, attach and
// detach through `tqh-devsim ctl` as the device-access library sees them,
// the control protocol's errors, wrong command lines, and the shutdown on
// SIGINT and SIGTERM that removes both sockets.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "devsim/DevsimTestSupport.h"
#include "support/ProcessCpu.h"

namespace {

using namespace devsim_test;

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The JSON lines of `list`, parsed.
std::vector<nlohmann::json> listing(const std::string& out) {
  std::vector<nlohmann::json> items;
  for (const std::string& line : linesOf(out)) items.push_back(nlohmann::json::parse(line));
  return items;
}

TEST_F(DevsimTest, DeclaredDevicesAreAttachedInOrderAndListed) {
  ASSERT_NO_FATAL_FAILURE(startDaemon({"--device", "dev-1", "--device", "dev-1,wifi", "--device",
                                       "solo,unpaired", "--device", "far,wifi,unpaired"}));
  Subscriber host;
  ASSERT_EQ(host.subscribe(), kKNSuccess);
  ASSERT_TRUE(host.waitForEntries(4));
  const std::vector<std::pair<std::string, uint32_t>> expected = {{"dev-1", kKNInterfaceCable},
                                                                  {"dev-1", kKNInterfaceWiFi},
                                                                  {"solo", kKNInterfaceCable},
                                                                  {"far", kKNInterfaceWiFi}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& entry = host.entries()[i];
    EXPECT_EQ(entry.message, kKNDeviceAttached);
    EXPECT_EQ(KNDeviceCopyDeviceIdentifier(entry.device), expected[i].first);
    EXPECT_EQ(KNDeviceGetInterfaceType(entry.device), expected[i].second);
    EXPECT_EQ(KNDeviceGetDeviceID(entry.device), i + 1);
  }

  const auto items = listing(ctlOk({"list"}));
  ASSERT_EQ(items.size(), 4u);
  const std::vector<std::tuple<uint64_t, std::string, std::string, bool>> rows = {
      {1, "dev-1", "cable", true},
      {2, "dev-1", "wifi", true},
      {3, "solo", "cable", false},
      {4, "far", "wifi", false}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(items[i]["DeviceID"], std::get<0>(rows[i])) << items[i].dump();
    EXPECT_EQ(items[i]["Identifier"], std::get<1>(rows[i])) << items[i].dump();
    EXPECT_EQ(items[i]["Interface"], std::get<2>(rows[i])) << items[i].dump();
    EXPECT_EQ(items[i]["Paired"], std::get<3>(rows[i])) << items[i].dump();
    EXPECT_EQ(items[i]["Sync"], false) << items[i].dump();
  }

  // Pairing as declared, and as changed through the control socket.
  const auto solo = host.device("solo");
  ASSERT_TRUE(solo);
  ASSERT_EQ(KNDeviceConnect(solo), kKNSuccess);
  EXPECT_EQ(KNDeviceValidatePairing(solo), kKNErrorNotPaired);
  ctlOk({"pair", "solo"});
  EXPECT_EQ(KNDeviceValidatePairing(solo), kKNSuccess);
  ctlOk({"unpair", "#3"});
  EXPECT_EQ(KNDeviceValidatePairing(solo), kKNErrorNotPaired);
  KNDeviceDisconnect(solo);
}

TEST_F(DevsimTest, DevicesFileDeclaresDevicesWhereItIsNamed) {
  const std::string file = folder() + "/devices";
  std::ofstream(file)
      << "# the lab\n\n  tablet-7  \nphone-2,wifi,unpaired\n\t# off today: phone-3\n";
  ASSERT_NO_FATAL_FAILURE(
      startDaemon({"--device", "first", "--devices", file, "--device", "last,wifi"}));
  const auto items = listing(ctlOk({"list"}));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["Identifier"], "first");
  EXPECT_EQ(items[1]["Identifier"], "tablet-7");
  EXPECT_EQ(items[2]["Identifier"], "phone-2");
  EXPECT_EQ(items[2]["Interface"], "wifi");
  EXPECT_EQ(items[2]["Paired"], false);
  EXPECT_EQ(items[3]["Identifier"], "last");
}

TEST_F(DevsimTest, AttachAndDetachReachTheListenersByAttachment) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  Subscriber host;
  ASSERT_EQ(host.subscribe(), kKNSuccess);
  EXPECT_EQ(ctlOk({"list"}), "");

  EXPECT_EQ(ctlOk({"attach", "dev-1"}), "1\n");
  EXPECT_EQ(ctlOk({"attach", "dev-1", "wifi", "unpaired"}), "2\n");
  ASSERT_TRUE(host.waitForEntries(2));
  const auto cable = host.device("dev-1", kKNInterfaceCable);
  const auto wifi = host.device("dev-1", kKNInterfaceWiFi);
  ASSERT_TRUE(cable && wifi);

  // Attached both ways, the identifier alone is ambiguous.
  const CtlResult ambiguous = ctl({"detach", "dev-1"});
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_NE(ambiguous.err.find("attached more than once (#1 cable, #2 wifi)"), std::string::npos)
      << ambiguous.err;

  EXPECT_EQ(ctlOk({"detach", "dev-1", "wifi"}), "2\n");
  ASSERT_TRUE(host.waitForEntries(3));
  EXPECT_EQ(host.entries()[2].message, kKNDeviceDetached);
  EXPECT_EQ(host.entries()[2].device, wifi);  // the very handle of its attachment

  // Now the identifier names the one that is left.
  EXPECT_EQ(ctlOk({"detach", "dev-1"}), "1\n");
  ASSERT_TRUE(host.waitForEntries(4));
  EXPECT_EQ(host.entries()[3].device, cable);

  const CtlResult again = ctl({"detach", "#1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "tqh-devsim: device #1 is detached\n");
  // A DeviceID is never reused.
  EXPECT_EQ(ctlOk({"attach", "dev-1", "cable"}), "3\n");
  EXPECT_EQ(ctlOk({"detach", "dev-1@cable"}), "3\n");
}

TEST_F(DevsimTest, EachSignalStopsCleanlyAndRemovesBothSockets) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    ASSERT_NO_FATAL_FAILURE(startDaemon({"--device", "dev-1"}));
    ASSERT_TRUE(exists(socketPath));
    ASSERT_TRUE(exists(controlPath));
    {
      // A listener, a sync connection and a waiting command in flight.
      Subscriber host;
      ASSERT_EQ(host.subscribe(), kKNSuccess);
      const auto device = host.device("dev-1");
      ASSERT_TRUE(device);
      auto connection = startService(device, kKNSyncServiceName);
      ASSERT_TRUE(connection);
      HostConnection sync(connection);
      // The stop ends a command that waits (status 1); one that has not
      // reached the daemon yet finds it gone (status 2). Either is prompt.
      CtlResult waited;
      std::thread waiting([&] { waited = ctl({"wait-received", "dev-1", "5", "60"}); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a head start, not a condition
      daemon->signal(signal);
      EXPECT_EQ(daemon->wait(), std::optional<int>(0));
      waiting.join();
      EXPECT_TRUE(waited.status == 1 || waited.status == 2) << waited.status << " " << waited.err;
      EXPECT_TRUE(sync.waitForEnd());
      EXPECT_TRUE(runLoopUntil([&] { return host.stopped(); }, kPatienceSeconds));
    }
    EXPECT_FALSE(exists(socketPath));
    EXPECT_FALSE(exists(controlPath));
    const std::string log = daemon->finalErrors();
    EXPECT_NE(log.find(std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT")),
              std::string::npos)
        << log;
    EXPECT_TRUE(log.ends_with(" stopped\n")) << log;
    EXPECT_EQ(ctl({"list"}).status, 2);
  }
}

TEST_F(DevsimTest, WrongCommandLinesAreRefusedWithTheReason) {
  const std::string missingFile = folder() + "/no-such-file";
  const std::string badFile = folder() + "/bad-devices";
  std::ofstream(badFile) << "ok-1\n# fine\nbad,usb\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"--device"}, "--device needs a value"},
      {{"--device="}, "--device needs a value that is not empty"},
      {{"--device", "a,usb"}, "unknown suffix \"usb\" in device \"a,usb\""},
      {{"--device", "two words"}, "may hold only printable ASCII without white space"},
      {{"--device", "#7"}, "may not begin with '#'"},
      {{"--device", "a@b"}, "without white space, ',' or '@'"},
      {{"--devices", missingFile}, "cannot read devices file " + missingFile},
      {{"--devices", badFile}, badFile + ":3: unknown suffix \"usb\""},
      {{"--control", socketPath}, "must be different paths"},
  };
  for (const auto& [arguments, reason] : cases) {
    std::vector<std::string> argv{devsimBinary(), "--socket", socketPath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const CtlResult result = runProcess(argv);
    EXPECT_EQ(result.status, 2) << arguments.front();
    EXPECT_EQ(result.out, "") << arguments.front();  // never "ready"
    EXPECT_TRUE(result.err.starts_with("tqh-devsim: ")) << result.err;
    EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
    // One line that points at the usage, not the usage itself.
    EXPECT_TRUE(result.err.ends_with(" (try 'tqh-devsim --help')\n")) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_FALSE(exists(socketPath));
  }
  const CtlResult help = runProcess({devsimBinary(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--service-socket PATH"), std::string::npos) << help.out;
}

TEST_F(DevsimTest, SocketsThatCannotBeTakenEndTheStartWithStatusOne) {
  ASSERT_NO_FATAL_FAILURE(startDaemon({"--device", "dev-1"}));
  // A second daemon on the same sockets would take them from the first.
  const CtlResult second = runProcess({devsimBinary(), "--socket", socketPath});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find(socketPath + " is in use by a running server"), std::string::npos)
      << second.err;
  EXPECT_EQ(listing(ctlOk({"list"})).size(), 1u);  // the first one goes on

  const std::string file = folder() + "/plain-file";
  std::ofstream(file) << "not a socket\n";
  const CtlResult onFile =
      runProcess({devsimBinary(), "--socket", folder() + "/other.sock", "--control", file});
  EXPECT_EQ(onFile.status, 1);
  EXPECT_NE(onFile.err.find(file + " exists and is not a socket"), std::string::npos) << onFile.err;
  EXPECT_TRUE(exists(file));
  EXPECT_FALSE(exists(folder() + "/other.sock"));  // the broker socket was given back

  const CtlResult tooLong =
      runProcess({devsimBinary(), "--socket", "/tmp/" + std::string(200, 'x')});
  EXPECT_EQ(tooLong.status, 1);
  EXPECT_NE(tooLong.err.find("too long"), std::string::npos) << tooLong.err;
}

TEST_F(DevsimTest, BadControlCommandsAreRefusedWithTheReason) {
  ASSERT_NO_FATAL_FAILURE(startDaemon({"--device", "dev-1"}));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"bogus"}, "unknown command \"bogus\" (help lists the commands)"},
      {{"detach"}, "a DEVICE is needed"},
      {{"detach", "nobody"}, "no attached device nobody"},
      {{"detach", "dev-1@usb"}, "after '@' comes cable or wifi"},
      {{"detach", "dev-1", "usb"}, "detach takes cable or wifi after the device"},
      {{"detach", "#1", "wifi"}, "name the interface once"},
      {{"received", "#0"}, "\"#0\" is not a DeviceID"},
      {{"received", "#99"}, "no device #99"},
      {{"attach"}, "a device identifier may not be empty"},
      {{"attach", "x", "usb"}, "attach takes cable, wifi, paired or unpaired"},
      {{"list", "all"}, "too many arguments: \"all\""},
      {{"send", "dev-1"}, "a message is needed, as a JSON object"},
      {{"send", "dev-1", "{not json"}, "the message is not JSON"},
      {{"send", "dev-1", "[1, 2]"}, "the message must be a JSON object"},
      {{"send", "dev-1", "{\"Command\": \"Sync\"}"},
       "no sync connection on #1 (wait-service waits for one)"},
      {{"send-raw", "dev-1", "abc"}, "an odd number of hex digits"},
      {{"send-raw", "dev-1", "zz"}, "'z' is not a hex digit"},
      {{"send-raw", "dev-1"}, "no bytes given"},
      {{"fail", "Nope", "1", "5"}, "unknown request \"Nope\""},
      {{"fail", "Connect", "many", "5"}, "COUNT must be a whole number"},
      {{"fail", "Connect", "1", "five"}, "CODE must be a 32-bit integer"},
      {{"fail", "Connect", "1", "4294967296"}, "CODE must be a 32-bit integer"},
      {{"break", "Connect", "1", "explode"}, "FAULT must be close, garbage or no-result"},
      {{"notify", "dev-1"}, "a notification NAME is needed"},
      {{"notify", "dev-1", "org.tenquil.tqc.idlewake"},
       "no notification-service connection on #1 took it"},
      {{"close", "dev-1"}, "no sync connection on #1"},
      {{"wait-service", "dev-1", "-1"}, "TIMEOUT must be seconds from 0 to 3600"},
      {{"wait-service", "dev-1", "3601"}, "TIMEOUT must be seconds from 0 to 3600"},
      {{"wait-service", "dev-1", "0.2"}, "no sync connection on #1 within the time limit"},
      {{"wait-received", "dev-1", "1", "0"},
       "#1 received 0 messages, not 1, within the time limit"},
      {{"wait-observed", "dev-1", "name", "0.1"},
       "the host did not observe name on #1 within the time limit"},
  };
  for (const auto& [command, reason] : cases) {
    const CtlResult result = ctl(command);
    EXPECT_EQ(result.status, 1) << command.front() << ": " << result.err;
    EXPECT_EQ(result.out, "") << command.front();
    EXPECT_TRUE(result.err.starts_with("tqh-devsim: ")) << result.err;
    EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
  }
  // Every refusal was logged with the command that caused it.
  EXPECT_TRUE(daemon->waitForErrors("control: bogus -> error unknown command"));
  EXPECT_NE(daemon->errors().find("control: send-raw dev-1 zz -> error 'z' is not a hex digit"),
            std::string::npos);
}

TEST_F(DevsimTest, ControlClientWithoutADaemonOrACommandExitsWithTwo) {
  const CtlResult nobody = ctl({"list"});
  EXPECT_EQ(nobody.status, 2);
  EXPECT_NE(nobody.err.find("cannot reach the daemon at " + controlPath), std::string::npos)
      << nobody.err;

  const std::vector<std::vector<std::string>> wrong = {
      {devsimBinary(), "ctl"},
      {devsimBinary(), "ctl", "--socket"},
      {devsimBinary(), "ctl", "--frob", "list"},
      {devsimBinary(), "ctl", "--socket", "a", "--control", "b", "list"},
  };
  for (const auto& argv : wrong) {
    const CtlResult result = runProcess(argv);
    EXPECT_EQ(result.status, 2) << argv.back();
    EXPECT_TRUE(result.err.starts_with("tqh-devsim ctl: ")) << result.err;
    EXPECT_TRUE(result.err.ends_with(" (try 'tqh-devsim ctl --help')\n")) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }

  // --control names the control socket itself; KESTRANE_SOCKET is the
  // default for both ends.
  ASSERT_NO_FATAL_FAILURE(startDaemon({"--device", "dev-1"}));
  EXPECT_EQ(runProcess({devsimBinary(), "ctl", "--control", controlPath, "list"}).status, 0);
  EXPECT_EQ(runProcess({devsimBinary(), "ctl", "list"}).status, 0);
}

// A client that speaks the control protocol over the socket itself.
class ControlSocket {
 public:
  explicit ControlSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(_fd);
      _fd = -1;
    }
  }
  ~ControlSocket() {
    if (_fd >= 0) close(_fd);
  }
  bool connected() const { return _fd >= 0; }
  bool write(const std::string& text) {
    return writeFully(_fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  // The next line, nullopt once the daemon closed the connection.
  std::optional<std::string> readLine(double seconds = kPatienceSeconds) {
    return readLineFrom(_fd, _buffer, deadlineIn(seconds));
  }

 private:
  int _fd = -1;
  std::string _buffer;
};

TEST_F(DevsimTest, ControlSocketAnswersEachLineInOrder) {
  ASSERT_NO_FATAL_FAILURE(startDaemon({"--device", "dev-1"}));
  ControlSocket control(controlPath);
  ASSERT_TRUE(control.connected());
  // Several commands in one write, a blank line (no answer) and CR LF ends.
  ASSERT_TRUE(control.write("attach dev-2 wifi\n\n   \nlist\r\nbogus\ndetach #2\n"));
  EXPECT_EQ(control.readLine(), "ok 2");
  EXPECT_EQ(control.readLine(), "ok 2 lines");
  const auto first = control.readLine();
  const auto second = control.readLine();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(nlohmann::json::parse(*first)["Identifier"], "dev-1");
  EXPECT_EQ(nlohmann::json::parse(*second)["Interface"], "wifi");
  EXPECT_EQ(control.readLine(), "end");
  EXPECT_EQ(control.readLine(), "error unknown command \"bogus\" (help lists the commands)");
  EXPECT_EQ(control.readLine(), "ok 2");

  // A listing of one says so in the singular; help names one command.
  ASSERT_TRUE(control.write("list\nhelp attach\nhelp nosuch\n"));
  EXPECT_EQ(control.readLine(), "ok 1 line");
  ASSERT_TRUE(control.readLine().has_value());
  EXPECT_EQ(control.readLine(), "end");
  EXPECT_EQ(control.readLine(), "ok 1 line");
  const auto attachUsage = control.readLine();
  ASSERT_TRUE(attachUsage.has_value());
  EXPECT_TRUE(attachUsage->starts_with("attach IDENTIFIER [cable|wifi] [paired|unpaired]"))
      << *attachUsage;
  EXPECT_EQ(control.readLine(), "end");
  EXPECT_EQ(control.readLine(), "error unknown command \"nosuch\" (help lists the commands)");
  // The control client reads the singular listing: the one line alone.
  const std::string shown = ctlOk({"help", "attach"});
  EXPECT_TRUE(shown.starts_with("attach IDENTIFIER")) << shown;
  EXPECT_EQ(shown.find('\n'), shown.size() - 1) << shown;

  // A line past the limit is refused and its connection closed; the daemon
  // serves the next client.
  ControlSocket flood(controlPath);
  ASSERT_TRUE(flood.connected());
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 17 && flood.write(chunk); ++i) {
  }
  const auto refusal = flood.readLine();
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with("error a command line may not be longer than 16777216 bytes"))
      << *refusal;
  EXPECT_EQ(flood.readLine(), std::nullopt);
  EXPECT_EQ(listing(ctlOk({"list"})).size(), 1u);
}

// Whatever the umask, only the daemon's user may reach either socket: any
// other could read what the host sent and speak as the device.
TEST_F(DevsimTest, BothSocketsAreTheOwnersAloneWhateverTheUmask) {
  for (const char* mask : {"000", "022", "077"}) {
    SCOPED_TRACE(mask);
    ASSERT_NO_FATAL_FAILURE(startDaemon({}, std::string("umask ") + mask));
    for (const std::string& path : {socketPath, controlPath}) {
      struct stat st {};
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
      EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
    stopDaemon();
  }
}

// How many entries a folder of /proc/PID has (descriptors in fd, threads
// in task); -1 when it cannot be read.
int countProcEntries(pid_t pid, const char* folder) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/" + folder).c_str());
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// Idle clients of one socket until the daemon has no descriptor left for
// another: the rest wait in the listening backlog until it is full.
std::vector<int> connectUntilFull(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  std::vector<int> clients;
  for (int i = 0; i < 400; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      break;  // EAGAIN: the backlog is full
    }
    clients.push_back(fd);
  }
  return clients;
}

// The daemon with a few descriptors, all taken by idle clients of one of
// its sockets: it waits without spinning, and once the clients have gone
// it serves again at once (a finished client's descriptor is freed when it
// finishes, not at an accept that could never come).
TEST_F(DevsimTest, IdleClientsThatTakeEveryDescriptorNeitherSpinTheDaemonNorOutliveTheirLeaving) {
  struct Case {
    const char* socket;
    std::string path;
  };
  constexpr int kDescriptors = 48;
  const Case cases[] = {{"control socket", controlPath}, {"broker socket", socketPath}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    ASSERT_NO_FATAL_FAILURE(
        startDaemon({"--device", "dev-1"}, "ulimit -n " + std::to_string(kDescriptors)));
    const pid_t pid = daemon->pid();
    // One client of each socket served whole and its thread gone before
    // the descriptors run out. The sanitizer builds need it: the first time
    // their runtime checks an object's dynamic type (the client thread's
    // start) it probes memory through a pipe, and with no descriptor left
    // it reports a sound object as having an "invalid vptr".
    const int idleThreads = countProcEntries(pid, "task");
    EXPECT_EQ(ctl({"list"}).status, 0);
    {
      Subscriber host;
      ASSERT_EQ(host.subscribe(), kKNSuccess);
    }
    ASSERT_TRUE(
        testsupport::sleepUntil([&] { return countProcEntries(pid, "task") == idleThreads; },
                                kPatienceSeconds, std::chrono::milliseconds(10)))
        << "the daemon's threads after its first clients: " << countProcEntries(pid, "task")
        << " of " << idleThreads;
    const int idleDescriptors = countProcEntries(pid, "fd");

    std::vector<int> clients = connectUntilFull(c.path);
    EXPECT_GT(clients.size(), static_cast<size_t>(kDescriptors)) << "more clients than descriptors";
    // The daemon has met the limit: every descriptor number below it taken,
    // and a thread serving each client it took.
    const auto metTheLimit = [&] {
      for (int n = 0; n < kDescriptors; ++n)
        if (!exists("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(n))) return false;
      return countProcEntries(pid, "task") - idleThreads ==
             countProcEntries(pid, "fd") - idleDescriptors;
    };
    EXPECT_TRUE(
        testsupport::sleepUntil(metTheLimit, kPatienceSeconds, std::chrono::milliseconds(10)))
        << countProcEntries(pid, "fd") << " descriptors (" << idleDescriptors
        << " before the clients), " << countProcEntries(pid, "task") << " threads (" << idleThreads
        << " before)";

    const double before = testsupport::cpuSecondsOf(pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = testsupport::cpuSecondsOf(pid) - before;
    EXPECT_LT(used, 0.25) << "CPU seconds in one second of waiting";

    for (const int fd : clients) close(fd);
    const CtlResult listed = ctl({"list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listing(listed.out).size(), 1u);
    {
      Subscriber host;
      ASSERT_EQ(host.subscribe(), kKNSuccess);
      EXPECT_TRUE(host.device("dev-1"));
    }
    stopDaemon();
  }
}

}  // namespace
