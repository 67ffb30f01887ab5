/*
 * Plays the device end of tqh's sync links: it accepts connections on a Unix socket, answers what
 * tqh sends, and on request sends messages, broken frames or endings. One thread accepts, and each
 * link has its own reader thread, while callers write from theirs. Whoever ends a link on purpose
 * records a cause first; a reader that meets an end without one reports a finding. `_mutex` guards
 * the link table and the restart state, a link's `writeMutex` its descriptor, cause and
 * writability; where both are held, `_mutex` is taken first.
 */
#include "tools/tqh-soak/SoakDevice.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/plist/BinaryPlist.h"
#include "platform/wire/FrameIO.h"
#include "tools/tqh-soak/SoakDevsim.h"
#include "tools/tqh-soak/SoakMessages.h"

namespace {

// A steady clock, so that a change of the system time cannot disturb the ages that overdue() works
// out from causeNs.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The length field counts the body alone: 10 bytes of body make a frame of 14.
std::vector<uint8_t> frameOf(std::span<const uint8_t> body) {
  std::vector<uint8_t> frame(4 + body.size());
  putFrameLength(frame.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

std::vector<uint8_t> frameOf(const Plist& message) {
  std::vector<uint8_t> body;
  writeBinaryPlist(message, body);
  return frameOf(body);
}

std::string shortText(const Plist& value) { return plistDescribe(value, 300); }

// Stream of the run's seed for the device's choices to reply.
constexpr uint64_t kReplyStream = 3;
// How long a write may wait for tqh to read before tqh counts as stuck.
constexpr int kWritePatienceSeconds = 10;

}  // namespace

SoakDevice::SoakDevice(SoakLedger& ledger, SoakDevsim& devsim, Settings settings)
    : _ledger(ledger), _devsim(devsim), _settings(std::move(settings)) {}

// The threads use this object, and destroying a std::thread that is still joinable would terminate
// the program.
SoakDevice::~SoakDevice() { stop(); }

bool SoakDevice::listen(const std::string& path, std::string& error) {
  sockaddr_un address{};
  // An equal size is refused too, which keeps one zero byte of the cleared address as terminator.
  if (path.size() >= sizeof address.sun_path) {
    error = "service socket path too long: " + path;
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  _listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On failure the descriptor stays in _listenFd for stop() to close. bind also fails when the
  // path already exists.
  if (_listenFd < 0 ||
      bind(_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(_listenFd, 64) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    return false;
  }
  _acceptor = std::thread([this] { _accept(); });
  return true;
}

// Works from the outside in: once the acceptor is joined no link can be added, so the copy of the
// table taken after that is complete. A second call returns at once, without waiting for the first
// to finish.
void SoakDevice::stop() {
  if (_stopping.exchange(true)) return;
  // shutdown() wakes a thread blocked in accept(); close() alone would not.
  if (_listenFd >= 0) shutdown(_listenFd, SHUT_RDWR);
  if (_acceptor.joinable()) _acceptor.join();
  if (_listenFd >= 0) close(_listenFd);
  _listenFd = -1;
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> hold(_mutex);
    for (auto& [index, connection] : _connections) all.push_back(connection);
  }
  {
    std::lock_guard<std::mutex> hold(_mutex);
    // A reader parked by holdReading() waits on this flag and not on its socket, so the shutdown
    // below would not wake it.
    for (const auto& connection : all) connection->readingHeld = false;
  }
  _changed.notify_all();
  // Shutting down, not closing, wakes a reader blocked on the socket and leaves the close to that
  // reader. The joins come without a lock held, because a reader takes both mutexes on its way
  // out.
  for (const auto& connection : all) {
    std::lock_guard<std::mutex> hold(connection->writeMutex);
    connection->writable = false;
    if (connection->fd >= 0) shutdown(connection->fd, SHUT_RDWR);
  }
  for (const auto& connection : all)
    if (connection->reader.joinable()) connection->reader.join();
}

std::shared_ptr<SoakDevice::Connection> SoakDevice::_find(uint32_t index) {
  std::lock_guard<std::mutex> hold(_mutex);
  auto found = _connections.find(index);
  return found == _connections.end() ? nullptr : found->second;
}

uint32_t SoakDevice::liveConnection() {
  std::lock_guard<std::mutex> hold(_mutex);
  return _liveLocked();
}

// Call with _mutex held. Searches from the highest index down, so the newest link that is still
// writable and has no cause wins; 0 means there is none.
uint32_t SoakDevice::_liveLocked() {
  for (auto it = _connections.rbegin(); it != _connections.rend(); ++it) {
    Connection& c = *it->second;
    if (c.ended.load()) continue;
    std::lock_guard<std::mutex> write(c.writeMutex);
    if (c.cause == SoakEnd::None && c.writable) return c.index;
  }
  return 0;
}

// 0 stands for an unknown link as well as for one whose hand-off line was not found.
uint64_t SoakDevice::deviceOf(uint32_t connection) {
  const auto c = _find(connection);
  return c ? c->deviceID : 0;
}

// Gives the highest index in the table, not the number of its entries.
uint32_t SoakDevice::connectionCount() {
  std::lock_guard<std::mutex> hold(_mutex);
  return _connections.empty() ? 0 : _connections.rbegin()->first;
}

void SoakDevice::_accept() {
  uint32_t accepted = 0;
  for (;;) {
    const int fd = accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Tested before errno, since stop() makes accept4 fail on purpose.
      if (_stopping.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      _ledger.finding(std::string("soak: the service socket failed: ") + std::strerror(errno));
      return;
    }
    ++accepted;
    const timeval patience{kWritePatienceSeconds, 0};
    // Makes a blocked send fail with EAGAIN when the time is up, which _writeLocked() takes as the
    // sign that tqh has stopped reading.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    // The simulator logs the attachment of each hand-off just before it
    // connects here, one at a time, so the n-th line names the n-th
    // connection.
    const uint64_t deviceID = _devsim.handOff(accepted, 5000).value_or(0);
    if (deviceID == 0)
      _ledger.finding("soak: no hand-off line for sync connection " + std::to_string(accepted));
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->deviceID = deviceID;
    connection->index = _ledger.connectionOpened(deviceID, nowNs());
    // The schedule enters an attachment in its table when the simulator
    // answers; tqh can be quicker than that answer.
    std::string identifier;
    // Up to 200 tries 10 ms apart, so about 2 s. If the identifier is still empty then, it goes
    // into the comparison below as it is.
    for (int tries = 0; deviceID != 0 && tries < 200; ++tries) {
      identifier = _settings.identifierOf(deviceID);
      if (!identifier.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (deviceID != 0 && identifier != _settings.targetIdentifier)
      _ledger.finding("link: link " + std::to_string(connection->index) + " went to attachment #" +
                      std::to_string(deviceID) + " (\"" + identifier + "\"), not to the target \"" +
                      _settings.targetIdentifier + "\"");
    {
      // Testing the marks and entering the link in the table happen under one lock. So
      // deviceGoing() and brokerGoing() either find the link in the table or have left a mark that
      // is found here; with two separate locks a link could slip between. The link's own
      // writeMutex is not needed yet, as no other thread knows the link.
      std::lock_guard<std::mutex> hold(_mutex);
      if (_goneDevices.count(deviceID) != 0) {
        _setEnding(*connection, SoakEnd::Detach);
      } else if (_brokerRestarting || connection->index <= _restartedUpTo) {
        _setEnding(*connection, SoakEnd::BrokerRestart);
      }
      _connections[connection->index] = connection;
      // The reader's first step takes _mutex, so it cannot run ahead of the table entry.
      connection->reader = std::thread([this, connection] { _read(connection); });
    }
    _changed.notify_all();
    _reapEnded();
  }
}

// Collects finished readers as new links arrive, so that their threads do not pile up during a
// long run. Each thread is moved out under the lock, which leaves stop() nothing to join twice,
// and is joined after the lock is released.
void SoakDevice::_reapEnded() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> hold(_mutex);
    for (auto& [index, connection] : _connections)
      if (connection->ended.load() && connection->reader.joinable())
        done.push_back(std::move(connection->reader));
  }
  for (std::thread& t : done) t.join();
}

void SoakDevice::_read(const std::shared_ptr<Connection>& connection) {
  std::vector<uint8_t> body;
  for (;;) {
    {
      // The hold is tested between frames: a reader already waiting inside readFrame() still takes
      // one more frame before it parks.
      std::unique_lock<std::mutex> hold(_mutex);
      _changed.wait(hold, [&] { return !connection->readingHeld; });
    }
    const FrameRead result = readFrame(connection->fd, body);
    if (result == FrameRead::Frame) {
      _received(*connection, body);
      continue;
    }
    if (result == FrameRead::Oversize)
      _ledger.finding("link: tqh announced a frame above the limit on link " +
                      std::to_string(connection->index));
    break;
  }
  SoakEnd cause;
  {
    // Closing under writeMutex keeps a writer from using the descriptor after its number has been
    // given to another file. The cause is read in the same step, so a cause set by a writer
    // earlier is seen.
    std::lock_guard<std::mutex> hold(connection->writeMutex);
    connection->writable = false;
    cause = connection->cause;
    close(connection->fd);
    connection->fd = -1;
  }
  // Told to the ledger before `ended` is set, so whoever returns from waitForEnd() finds the end
  // already entered there.
  _ledger.connectionEnded(connection->index, nowNs());
  if (cause == SoakEnd::None && !_closing.load() && !_stopping.load())
    _ledger.finding("link: tqh closed link " + std::to_string(connection->index) +
                    " though the device gave no cause");
  {
    // Under the lock, so that a waiter cannot test the flag between its
    // change and the notification and then sleep through it.
    std::lock_guard<std::mutex> hold(_mutex);
    connection->ended.store(true);
  }
  _changed.notify_all();
}

// Runs on the link's reader thread, and the replies are written from it too. While such a write is
// blocked, the link reads nothing.
void SoakDevice::_received(Connection& connection, const std::vector<uint8_t>& body) {
  const std::string where = "link " + std::to_string(connection.index);
  if (body.empty()) {
    _ledger.finding("content: tqh sent an empty frame on " + where);
    return;
  }
  const Plist message = readBinaryPlist(body);
  if (!message || !message->is(PlistType::Dictionary)) {
    _ledger.finding("content: tqh sent a frame on " + where + " that is no message dictionary");
    return;
  }
  if (soakIsCapabilities(message)) {
    const Plist expected =
        _settings.libraryIdentifier
            ? PlistValue::dictionary(
                  {{"LibraryID", PlistValue::string(*_settings.libraryIdentifier)}})
            : nullptr;
    // The flag is true only when the settings name a library and "Params" equals a dictionary
    // holding just that LibraryID. With no library set it is false.
    _ledger.deviceGotCapabilities(connection.index,
                                  expected && plistEqual(message->get("Params"), expected));
    return;
  }
  const auto seq = soakTag(message);
  if (!seq) {
    _ledger.finding("content: " + where +
                    " carried a message without a number: " + shortText(message));
    return;
  }
  // Entered before the content is compared, so a message that arrives altered still counts as
  // arrived and gives a finding of its own.
  _ledger.deviceGotParentMessage(connection.index, *seq, nowNs());
  // The expected message is built anew from the run's seed and the number, so nothing that was
  // sent has to be stored.
  const Plist expected = soakExpectedForm(soakParentMessage(_settings.runSeed, *seq));
  if (!plistEqual(message, expected))
    _ledger.finding("content: parent message " + std::to_string(*seq) + " reached the device as " +
                    shortText(message) + ", expected " + shortText(expected));
  {
    std::lock_guard<std::mutex> hold(_mutex);
    // Keeps the maximum, so a lower number arriving later cannot take it back.
    if (*seq > _highestParent) _highestParent = *seq;
  }
  _changed.notify_all();

  // A Ping is answered with a Pong each time. For other messages the run's seed and the number
  // decide, not the timing of threads: with replyPerMille at 250, remainders 0 to 249 get a reply;
  // 0 turns replies off and 1000 answers each one.
  const Plist command = message->get("Command");
  if (command && command->stringValue() && *command->stringValue() == "Ping") {
    _sendDevice(connection, SoakLedger::DeviceKind::Pong);
  } else if (soakSeedFor(_settings.runSeed, kReplyStream, *seq) % 1000 < _settings.replyPerMille) {
    _sendDevice(connection, SoakLedger::DeviceKind::Relayed);
  }
}

bool SoakDevice::_write(Connection& connection, std::span<const uint8_t> bytes, SoakEnd cause,
                        bool last, bool shutWrite) {
  std::lock_guard<std::mutex> hold(connection.writeMutex);
  if (!connection.writable || connection.fd < 0) return false;
  // The cause is entered before the bytes go out. tqh may close the link as soon as it has them,
  // and the reader must then find the cause in place.
  if (cause != SoakEnd::None) {
    connection.cause = cause;
    connection.causeNs = nowNs();
    _ledger.setCause(connection.index, cause, connection.causeNs);
  }
  const bool written = bytes.empty() || _writeLocked(connection, bytes);
  // Closes the sending half alone: tqh sees the end of the stream, while the reader can go on
  // taking what tqh still sends until tqh closes too.
  if (shutWrite) shutdown(connection.fd, SHUT_WR);
  if (last) connection.writable = false;
  return written;
}

uint32_t SoakDevice::_sendDevice(Connection& connection, SoakLedger::DeviceKind kind) {
  // The number is drawn under the write lock, so numbers go out on a
  // connection in the order they are drawn.
  std::lock_guard<std::mutex> hold(connection.writeMutex);
  if (!connection.writable || connection.fd < 0) return 0;
  // The ledger hears of the message before it is written, as tqh could pass it on before the write
  // returns. A failed write is reported right after; 0 tells the caller that nothing was sent in
  // full.
  const uint32_t seq = _ledger.deviceWillSend(connection.index, kind, nowNs());
  const auto frame = frameOf(soakDeviceMessage(
      _settings.runSeed, seq,
      kind == SoakLedger::DeviceKind::Pong ? SoakDeviceKind::Pong : SoakDeviceKind::Relayed));
  if (_writeLocked(connection, frame)) return seq;
  _ledger.deviceSendFailed(seq);
  return 0;
}

// Call with writeMutex held, or frames of two threads could mix. Errors other than the timeout
// just return false and leave the end of the link to the reader.
bool SoakDevice::_writeLocked(Connection& connection, std::span<const uint8_t> bytes) {
  if (writeFully(connection.fd, bytes.data(), bytes.size())) return true;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    // The send timeout ran out: tqh has stopped reading, and the frame
    // may be cut, so nothing more can follow it.
    connection.writable = false;
    _ledger.finding("link: tqh read nothing of link " + std::to_string(connection.index) + " for " +
                    std::to_string(kWritePatienceSeconds) + " s");
  }
  return false;
}

// Returns the number of the last message, for the caller to wait on. It gives 0 as soon as one
// send fails, even though earlier ones have gone out.
uint32_t SoakDevice::sendMessages(uint32_t index, int count) {
  const auto connection = _find(index);
  if (!connection) return 0;
  uint32_t last = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t seq = _sendDevice(*connection, SoakLedger::DeviceKind::Relayed);
    if (seq == 0) return 0;
    last = seq;
  }
  return last;
}

bool SoakDevice::sendPongs(uint32_t index, int count) {
  const auto connection = _find(index);
  if (!connection) return false;
  for (int i = 0; i < count; ++i)
    if (_sendDevice(*connection, SoakLedger::DeviceKind::Pong) == 0) return false;
  return true;
}

// No cause is recorded, so the link has to survive this frame: if tqh closes it, the reader
// reports a finding.
bool SoakDevice::sendUndecodable(uint32_t index, SoakRandom& random) {
  const auto connection = _find(index);
  return connection && _write(*connection, frameOf(soakUndecodableBody(random)));
}

// The device sends nothing after this message but does not shut its side, so the closing is left
// to tqh.
bool SoakDevice::sendIdleExit(uint32_t index) {
  const auto connection = _find(index);
  return connection && _write(*connection, frameOf(soakIdleExitMessage()), SoakEnd::IdleExit, true);
}

bool SoakDevice::holdReading(uint32_t index, bool hold) {
  const auto connection = _find(index);
  if (!connection) return false;
  {
    std::lock_guard<std::mutex> held(_mutex);
    connection->readingHeld = hold;
  }
  _changed.notify_all();
  return true;
}

bool SoakDevice::sendOversize(uint32_t index, SoakRandom& random) {
  const auto connection = _find(index);
  if (!connection) return false;
  std::vector<uint8_t> bytes(4);
  // The announced length starts one above kMaxFrameBody and can reach the largest 32-bit value.
  // The sending side stays open, so tqh has to give up on the length alone and not on an end of
  // stream.
  putFrameLength(bytes.data(),
                 static_cast<uint32_t>(random.between(uint64_t{kMaxFrameBody} + 1, 0xffffffffu)));
  // Some of what such a device might send next; tqh must not wait for it.
  for (uint64_t i = random.below(16); i > 0; --i)
    bytes.push_back(static_cast<uint8_t>(random.next()));
  return _write(*connection, bytes, SoakEnd::Oversize, true);
}

bool SoakDevice::closeMidFrame(uint32_t index, SoakRandom& random) {
  const auto connection = _find(index);
  if (!connection) return false;
  std::vector<uint8_t> bytes;
  switch (random.below(3)) {
    case 0: {  // part of a length field
      bytes.resize(random.between(1, 3));
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random.below(16));
      break;
    }
    case 1: {  // a message cut inside its body
      // Number 0 is used without telling the ledger, since this message can never arrive whole.
      // The cut leaves the 4 length bytes intact and drops at least the last byte: a frame of 104
      // bytes is cut to between 4 and 103.
      const auto frame = frameOf(soakDeviceMessage(_settings.runSeed, 0, SoakDeviceKind::Relayed));
      bytes.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(
                                                      random.between(4, frame.size() - 1)));
      break;
    }
    default: {  // the largest allowed length, and little of its body
      bytes.resize(4);
      putFrameLength(bytes.data(), kMaxFrameBody);
      for (uint64_t i = random.below(64); i > 0; --i)
        bytes.push_back(static_cast<uint8_t>(random.next()));
      break;
    }
  }
  return _write(*connection, bytes, SoakEnd::MidFrame, true, true);
}

// Ends the stream with no bytes of a new frame begun, unlike closeMidFrame().
bool SoakDevice::closeCleanly(uint32_t index) {
  const auto connection = _find(index);
  return connection && _write(*connection, {}, SoakEnd::DeviceClose, true, true);
}

// Call before the device is really detached; otherwise a reader could see its link end while no
// cause is set. The remembered ID covers links that are accepted only afterwards.
void SoakDevice::deviceGoing(uint64_t deviceID) {
  std::lock_guard<std::mutex> hold(_mutex);
  _goneDevices.insert(deviceID);
  for (auto& [index, connection] : _connections) {
    if (connection->deviceID != deviceID || connection->ended.load()) continue;
    std::lock_guard<std::mutex> write(connection->writeMutex);
    _setEnding(*connection, SoakEnd::Detach);
  }
}

// The first cause stays, and its time with it: a link that was sent an idle exit and is then
// detached remains an idle exit, and overdue() counts from that moment. Needs the link's
// writeMutex, unless the link is not yet shared.
void SoakDevice::_setEnding(Connection& connection, SoakEnd cause) {
  if (connection.cause == SoakEnd::None) {
    connection.cause = cause;
    connection.causeNs = nowNs();
    _ledger.setCause(connection.index, cause, connection.causeNs);
  }
  connection.writable = false;
}

// Call before the broker goes down. Until brokerBack(), links that _accept() takes in are marked
// as ended by the restart too.
void SoakDevice::brokerGoing() {
  std::lock_guard<std::mutex> hold(_mutex);
  _brokerRestarting = true;
  for (auto& [index, connection] : _connections) {
    if (connection->ended.load()) continue;
    std::lock_guard<std::mutex> write(connection->writeMutex);
    _setEnding(*connection, SoakEnd::BrokerRestart);
  }
}

// `syncConnectionsStarted` draws the line between the old and the new broker's links. With 7, a
// link 7 that the acceptor enters late still gets the restart as its cause, while link 8 counts as
// new. The line only ever moves up.
void SoakDevice::brokerBack(uint64_t syncConnectionsStarted) {
  std::lock_guard<std::mutex> hold(_mutex);
  _brokerRestarting = false;
  if (syncConnectionsStarted > _restartedUpTo) _restartedUpTo = syncConnectionsStarted;
  // A connection of the new broker taken while the restart was under way
  // was marked as ended by it; tqh cannot be that quick (its search alone
  // takes a settling pass of 0.1 s), so this would be the soak's mistake.
  for (const auto& [index, connection] : _connections)
    if (index > _restartedUpTo && connection->cause == SoakEnd::BrokerRestart)
      _ledger.finding("soak: link " + std::to_string(index) +
                      " of the restarted broker was taken for one that the restart ended");
}

// True while a link of this device has a cause but its reader has not finished, so the end is
// under way and not complete.
bool SoakDevice::endingOn(uint64_t deviceID) {
  std::lock_guard<std::mutex> hold(_mutex);
  for (auto& [index, connection] : _connections) {
    if (connection->deviceID != deviceID || connection->ended.load()) continue;
    std::lock_guard<std::mutex> write(connection->writeMutex);
    if (connection->cause != SoakEnd::None) return true;
  }
  return false;
}

size_t SoakDevice::ending() {
  size_t count = 0;
  std::lock_guard<std::mutex> hold(_mutex);
  for (auto& [index, connection] : _connections) {
    if (connection->ended.load()) continue;
    std::lock_guard<std::mutex> write(connection->writeMutex);
    // Adds 1 for a link with a cause, as the comparison converts to 0 or 1.
    count += connection->cause != SoakEnd::None;
  }
  return count;
}

std::vector<std::pair<uint32_t, SoakEnd>> SoakDevice::overdue(int limitMs) {
  // Widened before multiplying: 3000 ms are 3,000,000,000 ns, more than a 32-bit int holds.
  const int64_t before = nowNs() - int64_t{limitMs} * 1000000;
  std::vector<std::pair<uint32_t, SoakEnd>> out;
  std::lock_guard<std::mutex> hold(_mutex);
  for (auto& [index, connection] : _connections) {
    if (connection->ended.load()) continue;
    std::lock_guard<std::mutex> write(connection->writeMutex);
    if (connection->cause == SoakEnd::None || connection->overdueTold ||
        connection->causeNs > before)
      continue;
    // Marks the link as told, so repeated calls name it once.
    connection->overdueTold = true;
    out.emplace_back(index, connection->cause);
  }
  return out;
}

// A link counts only if its index is above `after`, so passing the old link's index waits for its
// successor and passing 0 accepts any live link. The test runs with _mutex held, as _liveLocked()
// needs.
bool SoakDevice::waitForLiveAfter(uint32_t after, int timeoutMs) {
  std::unique_lock<std::mutex> hold(_mutex);
  return _changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return _liveLocked() > after; });
}

// An unknown link gives false at once, one that has already ended true at once. The shared pointer
// keeps the link alive during the wait.
bool SoakDevice::waitForEnd(uint32_t index, int timeoutMs) {
  const auto connection = _find(index);
  if (!connection) return false;
  std::unique_lock<std::mutex> hold(_mutex);
  return _changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return connection->ended.load(); });
}

// Compares with the highest number received, so a later message also satisfies the wait, whether
// or not `seq` itself arrived.
bool SoakDevice::waitForParentMessage(uint32_t seq, int timeoutMs) {
  std::unique_lock<std::mutex> hold(_mutex);
  return _changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return _highestParent >= seq; });
}

uint32_t SoakDevice::highestParentMessage() {
  std::lock_guard<std::mutex> hold(_mutex);
  return _highestParent;
}
