/*
 * Runs one sync connection on a reader thread: it receives frames, answers each Ping with a Pong
 * and records the other frames in the AttachmentState as JSON lines. The state keeps a shared
 * pointer to the session, while the session reaches the state through a weak one, so the two do
 * not keep each other alive. Sends may come from other threads; the mutex guards only the pointer
 * to the connection, not the I/O on it. The connection's end runs in order: close it, drop it,
 * mark the session ended, wake the state's waiters.
 */
#include "tools/tqh-devsim/BuiltInSyncService.h"

#include "platform/kestrane/KestraneProtocol.h"
#include "platform/plist/JsonScalars.h"
#include "tools/common/PlistJson.h"
#include "tools/tqh-devsim/DevsimLog.h"

namespace {

// A receive waits this long before it looks again; only close() or the
// host ends the connection.
constexpr double kReceiveSliceSeconds = 3600;

// Answers an empty string when Command is absent or not a string. The message itself must not be
// null.
std::string commandOf(const Plist& message) {
  const Plist command = message->get("Command");
  const std::string_view* text = command ? command->stringValue() : nullptr;
  return text ? std::string(*text) : std::string();
}

}  // namespace

std::shared_ptr<BuiltInSyncService> BuiltInSyncService::start(
    std::shared_ptr<BrokerServiceEnd> end, const std::shared_ptr<AttachmentState>& state) {
  auto service = std::make_shared<BuiltInSyncService>(end, state);
  // Kept by the state before the reader runs: the reader may record the
  // host's first frame at once, and whoever sees that frame must find the
  // session live.
  state->addSession(service);
  // The reader holds the service, so that it can finish whoever lets go.
  service->_reader = std::thread([service, end] { service->_read(end); });
  return service;
}

// The device ID is read from the end before the end is moved away, so _deviceID must be declared
// ahead of _end.
BuiltInSyncService::BuiltInSyncService(std::shared_ptr<BrokerServiceEnd> end,
                                       const std::shared_ptr<AttachmentState>& state)
    : _deviceID(end->deviceID()), _state(state), _end(std::move(end)) {}

BuiltInSyncService::~BuiltInSyncService() {
  close();
  if (!_reader.joinable()) return;
  // A thread cannot join itself, and destroying a std::thread that is still joinable terminates
  // the process.
  if (_reader.get_id() == std::this_thread::get_id()) {
    _reader.detach();  // the reader let go last; it is returning
  } else {
    _reader.join();
  }
}

// Hands out a copy, so a send already under way keeps the end alive when the reader drops _end.
std::shared_ptr<BrokerServiceEnd> BuiltInSyncService::_currentEnd() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _end;
}

bool BuiltInSyncService::sendBytes(std::span<const uint8_t> bytes, std::string& error) {
  const auto end = _currentEnd();
  if (!end || end->isClosed()) {
    error = "the sync connection of #" + std::to_string(_deviceID) + " has ended";
    return false;
  }
  if (!end->sendRaw(bytes)) {
    error = "writing to the sync connection of #" + std::to_string(_deviceID) + " failed";
    return false;
  }
  return true;
}

// Does not wait for the reader; join() does that.
void BuiltInSyncService::close() {
  _closed.store(true);
  if (const auto end = _currentEnd()) end->close();
}

void BuiltInSyncService::join() {
  if (_reader.joinable() && _reader.get_id() != std::this_thread::get_id()) _reader.join();
}

void BuiltInSyncService::_read(const std::shared_ptr<BrokerServiceEnd>& end) {
  const std::string who = "sync #" + std::to_string(_deviceID) + ": ";
  std::vector<uint8_t> body;
  for (;;) {
    const auto got = end->receiveFrame(&body, kReceiveSliceSeconds);
    if (got == BrokerServiceEnd::Receive::Frame) {
      _handleFrame(*end, body);
      continue;
    }
    if (got == BrokerServiceEnd::Receive::Timeout) continue;
    if (got == BrokerServiceEnd::Receive::End) {
      devsimLog(who + "connection ended");
    } else if (got == BrokerServiceEnd::Receive::Oversize) {
      devsimLog(who + "the host announced a frame above the size limit; closing the connection");
    } else {
      devsimLog(who + "reading failed; closing the connection");
    }
    break;
  }
  end->close();
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _end.reset();  // the descriptor closes once no send holds it
  }
  // Set before the state is told, so that a woken waiter already finds this session ended.
  _ended.store(true);
  if (const auto state = _state.lock()) state->sessionChanged();
}

void BuiltInSyncService::_handleFrame(BrokerServiceEnd& end, const std::vector<uint8_t>& body) {
  const std::string who = "sync #" + std::to_string(_deviceID) + ": ";
  const auto state = _state.lock();
  const Plist message = decodeWireDictionary(body);
  std::string error;
  // Conversion comes before the Ping check, so a Ping that has no JSON form is recorded as
  // undecodable and gets no answer. Bytes 00 01 02 would be recorded as {"$undecodable":"AAEC"}.
  const auto json = message ? plistToJsonText(message, error) : std::nullopt;
  if (!json) {
    devsimLog(who + "received " + std::to_string(body.size()) +
              " bytes that are not a property-list dictionary" +
              (error.empty() ? "" : " (" + error + ")"));
    if (state) state->record(nlohmann::json{{"$undecodable", base64Encode(body)}}.dump());
    return;
  }
  const std::string command = commandOf(message);
  if (command == "Ping") {
    Plist session = message->get("Session");
    // Session 7 is echoed as 7; a missing or non-integer one is answered as 0.
    if (!session || !session->is(PlistType::Integer)) session = PlistValue::integer(0);
    MutablePlist pong =
        PlistValue::dictionary({{"Session", session}, {"Command", PlistValue::string("Pong")}});
    const bool sent = end.sendFrame(pong);
    devsimLog(who + "received Ping, " + (sent ? "answered Pong" : "could not answer Pong"));
    return;
  }
  devsimLog(who + "received " + (command.empty() ? "a message without a command" : command) + " (" +
            std::to_string(body.size()) + " bytes)");
  // Pings returned earlier, so they never add to the received lines.
  if (state) state->record(*json);
}
