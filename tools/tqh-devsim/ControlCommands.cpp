/*
 * Runs one line of the control protocol against the daemon and builds the complete reply as text.
 * runControlCommand takes the first word, looks it up in the commands() table and passes the
 * daemon and the remaining words to that entry's function. The functions take their words in order
 * from one shared ControlWords, so each parse starts where the previous one stopped, and commands
 * without free text at their end make sure that nothing is left over before they act. The same
 * table feeds the help command and controlCommandUsages, so a new entry appears in both.
 */
#include "tools/tqh-devsim/ControlCommands.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/kestrane/KestraneProtocol.h"
#include "platform/wire/FrameIO.h"
#include "tools/common/PlistJson.h"
#include "tools/tqh-devsim/ControlSyntax.h"
#include "tools/tqh-devsim/Devsim.h"
#include "tools/tqh-devsim/DevsimLog.h"

namespace {

// How often wait-observed looks for a newer notification connection.
constexpr double kObserveSliceSeconds = 0.05;
// Longest part of a command line that the log repeats.
constexpr size_t kLoggedLineBytes = 200;

// Without text the reply is exactly "ok" with no trailing space, since the client compares a bare
// "ok" as a whole line.
std::string ok(const std::string& text = {}) { return text.empty() ? "ok\n" : "ok " + text + "\n"; }
std::string fail(const std::string& text) { return "error " + text + "\n"; }
// The count comes first and "end" last, so that the client can tell a whole listing from a broken
// one. Two items make four lines: "ok 2 lines", the items, "end"; no items still give "ok 0 lines"
// and "end". An item must not contain a newline, or the count would no longer fit.
std::string lines(const std::vector<std::string>& items) {
  std::string reply =
      "ok " + std::to_string(items.size()) + (items.size() == 1 ? " line\n" : " lines\n");
  for (const std::string& item : items) reply += item + "\n";
  return reply + "end\n";
}

// Matches the request names without regard to case. Only the kinds listed in the loop can be
// named, so a new Broker::Request must be added here too, and to the list in runFail's message.
// Lengths are compared first, which lets the inner loop index both names with the same i.
std::optional<Broker::Request> parseRequest(std::string_view word) {
  using R = Broker::Request;
  for (R kind : {R::Listen, R::Connect, R::ValidatePairing, R::StartSession, R::StopSession,
                 R::Disconnect, R::StartService}) {
    const std::string_view name = Broker::requestName(kind);
    if (name.size() != word.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(name[i])) ==
             std::tolower(static_cast<unsigned char>(word[i]));
    if (same) return kind;
  }
  return std::nullopt;
}

// What one command is given: the daemon and the words after its name.
struct Call {
  // Both are references to objects of the running runControlCommand call or its caller, so a Call
  // must not be kept after the command returns.
  Devsim& devsim;
  ControlWords& words;
};

struct Command {
  // Name and usage are views that own nothing; the table fills them from string literals, which
  // last as long as the program.
  std::string_view name;
  std::string_view usage;
  std::function<std::string(Call&)> run;
};

// Declared ahead of its definition because runHelp reads the table and the table in turn names
// runHelp.
const std::vector<Command>& commands();

const char* const kDeviceNeeded =
    "a DEVICE is needed (IDENTIFIER, IDENTIFIER@cable, IDENTIFIER@wifi or #N)";

// The attached attachments that an IDENTIFIER[@INTERFACE] address names, in
// the broker's order.
std::vector<std::shared_ptr<BrokerAttachment>> attachedMatching(Devsim& devsim,
                                                                const DeviceAddress& address) {
  // One broker is held for the whole loop, so that the ids and the lookups by id belong to the
  // same one.
  const std::shared_ptr<Broker> broker = devsim.broker();
  std::vector<std::shared_ptr<BrokerAttachment>> matches;
  for (const uint64_t id : broker->attachedDevices()) {
    auto candidate = broker->attachment(id);
    // An id whose lookup gives null is skipped. Interface 0 means that the address named none, and
    // then attachments on either interface match.
    if (candidate && candidate->identifier() == address.identifier &&
        (address.interface == 0 || candidate->interface() == address.interface))
      matches.push_back(candidate);
  }
  return matches;
}

// IDENTIFIER[@INTERFACE], as the address was given.
std::string addressName(const DeviceAddress& address) {
  return address.identifier + (address.interface ? "@" + interfaceName(address.interface) : "");
}

// The attachment that `address` names. `allowDetached` lets "#N" name a
// detached attachment (identifiers only ever name attached ones).
std::shared_ptr<BrokerAttachment> resolve(Devsim& devsim, const DeviceAddress& address,
                                          bool allowDetached, std::string& error) {
  // A "#N" address goes straight to the broker by number, while an identifier is searched among
  // the attached devices and must match exactly one. On failure the result is null and `error`
  // says why.
  if (address.deviceID) {
    const std::shared_ptr<Broker> broker = devsim.broker();
    auto found = broker->attachment(*address.deviceID);
    if (!found) {
      error = "no device #" + std::to_string(*address.deviceID);
      return nullptr;
    }
    // The broker can still hand out an attachment after its detach, so finding one does not prove
    // that it is attached.
    if (!allowDetached && !found->attached()) {
      error = "device #" + std::to_string(*address.deviceID) + " is detached";
      return nullptr;
    }
    return found;
  }
  const std::vector<std::shared_ptr<BrokerAttachment>> matches = attachedMatching(devsim, address);
  if (matches.empty()) {
    error = "no attached device " + addressName(address);
    return nullptr;
  }
  // The same identifier may be attached by cable and by Wi-Fi at once. Picking one silently could
  // act on the wrong attachment, so the reply lists the number and interface of each match for the
  // caller to choose from.
  if (matches.size() > 1) {
    error = "device " + addressName(address) + " is attached more than once (";
    for (size_t i = 0; i < matches.size(); ++i)
      error += (i ? ", #" : "#") + std::to_string(matches[i]->deviceID()) + " " +
               interfaceName(matches[i]->interface());
    error += "): name one as IDENTIFIER@cable, IDENTIFIER@wifi or #N";
    return nullptr;
  }
  return matches.front();
}

// Takes the DEVICE word and resolves it; null with the reply in `*reply`.
std::shared_ptr<BrokerAttachment> takeDevice(Call& call, std::string* reply,
                                             bool allowDetached = false) {
  // Takes exactly one word, so the caller can go on with the words behind the device. `*reply` is
  // written only when the result is null.
  const std::string_view word = call.words.next();
  std::string error;
  if (word.empty()) {
    *reply = fail(kDeviceNeeded);
    return nullptr;
  }
  const auto address = parseDeviceAddress(word, error);
  // resolve runs only on an address that parsed, so `error` holds the complaint of whichever step
  // failed.
  auto found = address ? resolve(call.devsim, *address, allowDetached, error) : nullptr;
  if (!found) *reply = fail(error);
  return found;
}

// Null when nothing is left, else the complaint to answer.
std::optional<std::string> extraWords(Call& call) {
  // Call it after the last expected word has been taken and before anything is changed, so that a
  // mistyped command has no effect.
  if (call.words.atEnd()) return std::nullopt;
  return fail("too many arguments: \"" + std::string(call.words.rest()) + "\"");
}

// For the commands that work on the built-in sync service only.
std::optional<std::string> builtInOnly(Call& call) {
  // Asked before the device is parsed, so that these commands get the same refusal whatever device
  // they name.
  if (!call.devsim.handsOff()) return std::nullopt;
  return fail("sync-service connections are handed to " + call.devsim.options().serviceSocket +
              "; the daemon neither sends nor records on them");
}

// Writes `bytes` on the attachment's live sync connection.
std::string sendOnSync(Call& call, const BrokerAttachment& device, std::span<const uint8_t> bytes,
                       const std::string& okText = {}) {
  // A missing session and a failed write are answered differently: the first points to
  // wait-service, the second passes on the session's own error text.
  const auto session = call.devsim.state(device.deviceID())->liveSession();
  if (!session)
    return fail("no sync connection on #" + std::to_string(device.deviceID()) +
                " (wait-service waits for one)");
  std::string error;
  if (!session->sendBytes(bytes, error)) return fail(error);
  return ok(okText);
}

std::string sendMessage(Call& call, const BrokerAttachment& device, const Plist& message) {
  // An empty body is taken as a failed encoding.
  const std::vector<uint8_t> body = encodeWireDictionary(message);
  if (body.empty()) return fail("the message cannot be written as a property list");
  // Checked before the frame buffer is made and before the size is narrowed to 32 bits for the
  // length prefix.
  if (body.size() > kMaxFrameBody) return fail("the message is larger than a frame may be");
  // A frame is a 4-byte length followed by the body, and the length counts the body alone: a body
  // of 300 bytes makes a frame of 304 bytes whose prefix says 300.
  std::vector<uint8_t> frame(4 + body.size());
  putFrameLength(frame.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return sendOnSync(call, device, frame);
}

std::string runAttach(Call& call) {
  const std::string identifier(call.words.next());
  if (std::string problem = identifierProblem(identifier); !problem.empty()) return fail(problem);
  // Without further words the device is attached by cable and paired.
  uint32_t interface = kKNInterfaceCable;
  bool paired = true;
  // The options may come in either order, and a later word overrides an earlier one: "cable wifi"
  // attaches by Wi-Fi. The loop runs until no words are left, so no check for extra words is
  // needed.
  while (!call.words.atEnd()) {
    const std::string_view word = call.words.next();
    if (const auto named = parseInterfaceName(word)) {
      interface = *named;
    } else if (word == "paired" || word == "unpaired") {
      paired = word == "paired";
    } else {
      return fail("attach takes cable, wifi, paired or unpaired after the identifier, not \"" +
                  std::string(word) + "\"");
    }
  }
  return ok(std::to_string(call.devsim.attach(identifier, interface, paired)));
}

std::string runDetach(Call& call) {
  std::string error;
  const std::string_view word = call.words.next();
  // Parsed here and not through takeDevice, because the interface may follow as a separate word
  // and has to be merged into the address before it is resolved.
  auto address = parseDeviceAddress(word, error);
  if (!address) return fail(word.empty() ? "a DEVICE is needed" : error);
  if (!call.words.atEnd()) {
    const std::string_view interfaceWord = call.words.next();
    const auto interface = parseInterfaceName(interfaceWord);
    if (!interface)
      return fail("detach takes cable or wifi after the device, not \"" +
                  std::string(interfaceWord) + "\"");
    // The interface may come from one place only. "#3 cable" is refused because the number already
    // names a single attachment, and IDENTIFIER@wifi followed by "cable" because the two could
    // contradict each other.
    if (address->deviceID || address->interface)
      return fail("name the interface once: IDENTIFIER cable, IDENTIFIER@cable or #N");
    address->interface = *interface;
  }
  if (auto extra = extraWords(call)) return *extra;
  const auto device = resolve(call.devsim, *address, false, error);
  if (!device) return fail(error);
  // The device was attached when resolve looked; the result is checked because it may have been
  // detached since.
  if (!call.devsim.detach(device->deviceID()))
    return fail("device #" + std::to_string(device->deviceID()) + " is detached");
  return ok(std::to_string(device->deviceID()));
}

std::string runList(Call& call) {
  if (auto extra = extraWords(call)) return *extra;
  std::vector<std::string> items;
  const std::shared_ptr<Broker> broker = call.devsim.broker();
  for (const uint64_t id : broker->attachedDevices()) {
    const auto device = broker->attachment(id);
    if (!device) continue;
    const auto state = call.devsim.state(id);
    // Starts as an empty array, so that "Observed" is present in the item even when the device has
    // no notification connection.
    nlohmann::ordered_json observed = nlohmann::ordered_json::array();
    if (const auto notifications = device->latestNotificationService())
      for (const std::string& name : notifications->observed()) observed.push_back(name);
    // The ordered JSON type keeps the keys in the order written here.
    nlohmann::ordered_json item = {{"DeviceID", id},
                                   {"Identifier", device->identifier()},
                                   {"Interface", interfaceName(device->interface())},
                                   {"Paired", device->paired()},
                                   {"Sync", state->liveSession() != nullptr},
                                   {"Received", state->receivedCount()},
                                   {"Observed", observed}};
    // dump() without an indent writes a single line and escapes newlines inside strings, which the
    // listing format depends on.
    items.push_back(item.dump());
  }
  return lines(items);
}

// Serves both pair and unpair; the table's lambdas supply the flag. The pairing state changes only
// after the device and the end of the line have been checked.
std::string runPairing(Call& call, bool paired) {
  std::string reply;
  const auto device = takeDevice(call, &reply);
  if (!device) return reply;
  if (auto extra = extraWords(call)) return *extra;
  device->setPaired(paired);
  return ok();
}

std::string runFail(Call& call) {
  const std::string_view requestWord = call.words.next();
  const auto request = parseRequest(requestWord);
  if (!request)
    return fail("unknown request \"" + std::string(requestWord) +
                "\" (Listen, Connect, ValidatePairing, StartSession, StopSession, Disconnect, "
                "StartService)");
  // The upper limit also keeps the count within an int for the cast below.
  const auto count = parseUnsigned(call.words.next(), 1000000);
  if (!count) return fail("COUNT must be a whole number from 0 to 1000000");
  const auto code = parseCode(call.words.next());
  if (!code) return fail("CODE must be a 32-bit integer");
  // Everything after CODE is the error text, spaces included, so this command has no check for
  // extra words. In "fail Connect 2 5 no such device" the count is 2, the code 5 and the text "no
  // such device".
  call.devsim.broker()->failNext(*request, static_cast<int>(*count), *code,
                                 std::string(call.words.rest()));
  return ok();
}

std::string runBreak(Call& call) {
  const std::string_view requestWord = call.words.next();
  const auto request = parseRequest(requestWord);
  if (!request) return fail("unknown request \"" + std::string(requestWord) + "\"");
  const auto count = parseUnsigned(call.words.next(), 1000000);
  if (!count) return fail("COUNT must be a whole number from 0 to 1000000");
  const std::string_view faultWord = call.words.next();
  // Left unset here: each branch below either assigns it or returns, and a new branch must do the
  // same.
  Broker::Fault fault;
  if (faultWord == "close") {
    fault = Broker::Fault::CloseWithoutReply;
  } else if (faultWord == "garbage") {
    fault = Broker::Fault::UnreadableReply;
  } else if (faultWord == "no-result") {
    fault = Broker::Fault::ReplyWithoutResult;
  } else {
    return fail("FAULT must be close, garbage or no-result");
  }
  if (auto extra = extraWords(call)) return *extra;
  call.devsim.broker()->breakNext(*request, static_cast<int>(*count), fault);
  return ok();
}

// The DEVICE and NAME words of the notify commands, and nothing after
// them; null with the reply in `*reply`.
std::shared_ptr<BrokerAttachment> takeNotification(Call& call, std::string* reply,
                                                   std::string* name) {
  // The words are taken in the order DEVICE, NAME, end of line. Callers may use `*name` only when
  // the result is not null, since a refused command can already have filled it.
  auto device = takeDevice(call, reply);
  if (!device) return nullptr;
  *name = std::string(call.words.next());
  if (name->empty()) {
    *reply = fail("a notification NAME is needed");
    return nullptr;
  }
  if (auto extra = extraWords(call)) {
    *reply = *extra;
    return nullptr;
  }
  return device;
}

// Like notify, but a wake that nobody hears is an answer, not an error:
// HEARD counts the connections on which the host observed NAME and which
// neither end had closed when it was posted.
std::string runNotifyHeard(Call& call) {
  std::string reply, name;
  const auto device = takeNotification(call, &reply, &name);
  if (!device) return reply;
  // relay fills `heard` beside its own result, and the reply gives both in that order: "ok 1 2"
  // means heard on one connection and taken by two.
  size_t heard = 0;
  const size_t reached = device->relay(name, &heard);
  return ok(std::to_string(heard) + " " + std::to_string(reached));
}

std::string runPendingFaults(Call& call) {
  if (auto extra = extraWords(call)) return *extra;
  return ok(std::to_string(call.devsim.broker()->pendingInjections()));
}

std::string runRestartBroker(Call& call) {
  const std::string_view word = call.words.next();
  // Without DOWN_MS the down time is 0. The word counts milliseconds while restartBroker takes
  // seconds, so 1500 becomes 1.5.
  uint64_t downMs = 0;
  if (!word.empty()) {
    const auto parsed = parseUnsigned(word, 60000);
    if (!parsed) return fail("DOWN_MS must be a whole number from 0 to 60000");
    downMs = *parsed;
  }
  if (auto extra = extraWords(call)) return *extra;
  std::string error;
  if (!call.devsim.restartBroker(static_cast<double>(downMs) / 1000.0, error))
    return fail("the broker did not come back: " + error);
  // Read only after the restart has succeeded.
  return ok(std::to_string(call.devsim.syncConnectionsStarted()));
}

std::string runNotify(Call& call) {
  std::string reply, name;
  const auto device = takeNotification(call, &reply, &name);
  if (!device) return reply;
  const size_t reached = device->relay(name);
  // Reaching no connection is an error here, so the ctl client exits with status 1 and a script
  // notices that the post went nowhere.
  if (reached == 0)
    return fail("no notification-service connection on #" + std::to_string(device->deviceID()) +
                " took it");
  return ok(std::to_string(reached));
}

std::string runSend(Call& call) {
  if (auto refused = builtInOnly(call)) return *refused;
  std::string reply;
  const auto device = takeDevice(call, &reply);
  if (!device) return reply;
  // The message is the whole rest of the line, so JSON with spaces needs no quoting and nothing
  // can follow it.
  const std::string_view json = call.words.rest();
  if (json.empty()) return fail("a message is needed, as a JSON object");
  std::string error;
  const Plist message = plistFromJsonText(json, error);
  if (!message) return fail("the message is not JSON in the property-list mapping: " + error);
  // JSON that parses may still be an array or a plain value, but the frame encoder is given
  // dictionaries only.
  if (!message->is(PlistType::Dictionary)) return fail("the message must be a JSON object");
  return sendMessage(call, *device, message);
}

std::string runSendRaw(Call& call) {
  if (auto refused = builtInOnly(call)) return *refused;
  std::string reply;
  const auto device = takeDevice(call, &reply);
  if (!device) return reply;
  std::string error;
  // The bytes go out exactly as given, without the length prefix that sendMessage adds. To send a
  // well-formed frame the caller must include the prefix in HEX. The reply counts the bytes: two
  // of them give "ok 2".
  const auto bytes = parseHexBytes(call.words.rest(), error);
  if (!bytes) return fail(error);
  return sendOnSync(call, *device, *bytes, std::to_string(bytes->size()));
}

std::string runIdleExit(Call& call) {
  if (auto refused = builtInOnly(call)) return *refused;
  std::string reply;
  const auto device = takeDevice(call, &reply);
  if (!device) return reply;
  if (auto extra = extraWords(call)) return *extra;
  // A fixed message that takes the same path as send, so it is framed alike and also needs a live
  // sync connection.
  return sendMessage(call, *device,
                     PlistValue::dictionary({{"Session", PlistValue::integer(0)},
                                             {"Command", PlistValue::string("IdleExit")}}));
}

// Unlike the sending commands, this one does not ask builtInOnly, so it is not refused when the
// connections are handed off.
std::string runClose(Call& call) {
  std::string reply;
  const auto device = takeDevice(call, &reply);
  if (!device) return reply;
  if (auto extra = extraWords(call)) return *extra;
  // Closes the sessions of this attachment together and counts them; none closed is an error,
  // unlike in close-notifications.
  const size_t closed = call.devsim.state(device->deviceID())->closeSessions();
  if (closed == 0) return fail("no sync connection on #" + std::to_string(device->deviceID()));
  return ok(std::to_string(closed));
}

// The device's notification service ends while the device stays attached:
// every open notification connection of the attachment is closed. A bare
// IDENTIFIER attached more than once (cable and Wi-Fi) names all of its
// attachments here. Never an error for none open: the host may be between
// two connections.
std::string runCloseNotifications(Call& call) {
  std::string error;
  const std::string_view word = call.words.next();
  const auto address = parseDeviceAddress(word, error);
  if (!address) return fail(word.empty() ? kDeviceNeeded : error);
  if (auto extra = extraWords(call)) return *extra;
  std::vector<std::shared_ptr<BrokerAttachment>> devices;
  // A number or an interface narrows the address to one attachment, so resolve applies with its
  // usual complaints. A bare identifier bypasses resolve, which would refuse two matches as
  // ambiguous: attached as #3 and #4 with one open connection each, it gives "ok 2".
  if (address->deviceID || address->interface) {
    if (auto found = resolve(call.devsim, *address, false, error))
      devices.push_back(std::move(found));
  } else {
    devices = attachedMatching(call.devsim, *address);
    if (devices.empty()) error = "no attached device " + addressName(*address);
  }
  if (devices.empty()) return fail(error);
  size_t closed = 0;
  for (const auto& device : devices) closed += device->closeNotificationEnds();
  return ok(std::to_string(closed));
}

std::string runReceived(Call& call) {
  if (auto refused = builtInOnly(call)) return *refused;
  std::string reply;
  // A detached device is accepted when named by number, so its records can still be read after the
  // detach.
  const auto device = takeDevice(call, &reply, true);
  if (!device) return reply;
  if (auto extra = extraWords(call)) return *extra;
  return lines(call.devsim.state(device->deviceID())->received());
}

std::string runWaitService(Call& call) {
  std::string reply;
  const auto device = takeDevice(call, &reply);
  if (!device) return reply;
  const auto seconds = parseSeconds(call.words.next());
  if (!seconds) return fail("TIMEOUT must be seconds from 0 to 3600");
  if (auto extra = extraWords(call)) return *extra;
  // Blocks the calling thread until a session is live or the time is up. All words are checked
  // beforehand, so a mistyped command fails at once and not after the wait.
  if (!call.devsim.state(device->deviceID())->waitForLiveSession(*seconds))
    return fail("no sync connection on #" + std::to_string(device->deviceID()) +
                " within the time limit");
  return ok(std::to_string(device->deviceID()));
}

std::string runWaitObserved(Call& call) {
  std::string reply;
  const auto device = takeDevice(call, &reply);
  if (!device) return reply;
  const std::string name(call.words.next());
  if (name.empty()) return fail("a notification NAME is needed");
  const auto seconds = parseSeconds(call.words.next());
  if (!seconds) return fail("TIMEOUT must be seconds from 0 to 3600");
  if (auto extra = extraWords(call)) return *extra;
  // The broker's notification ends can be waited on one at a time only, and
  // a new one may replace the one being watched: look again every slice.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(*seconds);
  // Each pass watches the newest notification connection for NAME, or waits for a connection when
  // there is none. NAME observed on a connection that has since ended does not count, because the
  // host would no longer hear it; the loop then looks for a newer one.
  for (;;) {
    const double left =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    // Never negative and never longer than a slice: 10 seconds left give 0.05, 0.02 left give
    // 0.02. With a TIMEOUT of 0 the slice is 0, but the connection is still looked at once, as the
    // limit is tested only at the end of the pass.
    const double slice = std::min(std::max(left, 0.0), kObserveSliceSeconds);
    const auto end = device->latestNotificationService();
    if (end ? end->waitForObserved(name, slice)
            : device->waitForNotificationService(slice) != nullptr) {
      // Observed on a connection that is still open: the host hears it.
      if (end && !end->waitForEnd(0)) return ok();
      if (!end) continue;  // a connection came: watch it
      // That one has ended; wait for a newer one.
      if (device->waitForNotificationService(slice) != nullptr) continue;
    }
    // stopping() is asked here too, so that a daemon shutting down need not sit out the rest of a
    // long TIMEOUT.
    if (left <= 0 || call.devsim.stopping())
      return fail("the host did not observe " + name + " on #" +
                  std::to_string(device->deviceID()) + " within the time limit");
  }
}

std::string runWaitReceived(Call& call) {
  if (auto refused = builtInOnly(call)) return *refused;
  std::string reply;
  // Accepts a detached device by number, as received does.
  const auto device = takeDevice(call, &reply, true);
  if (!device) return reply;
  const auto count = parseUnsigned(call.words.next(), UINT32_MAX);
  if (!count) return fail("COUNT must be a whole number");
  const auto seconds = parseSeconds(call.words.next());
  if (!seconds) return fail("TIMEOUT must be seconds from 0 to 3600");
  if (auto extra = extraWords(call)) return *extra;
  const auto state = call.devsim.state(device->deviceID());
  if (!state->waitForReceived(*count, *seconds))
    return fail("#" + std::to_string(device->deviceID()) + " received " +
                std::to_string(state->receivedCount()) + " messages, not " +
                std::to_string(*count) + ", within the time limit");
  // The count is read afresh after the wait, so it can be higher than COUNT when more messages
  // have arrived meanwhile.
  return ok(std::to_string(state->receivedCount()));
}

// "help" lists every command; "help COMMAND" that one.
std::string runHelp(Call& call) {
  const std::string_view wanted = call.words.next();
  if (auto extra = extraWords(call)) return *extra;
  std::vector<std::string> items;
  for (const Command& command : commands())
    if (wanted.empty() || command.name == wanted) items.emplace_back(command.usage);
  // An empty word matches each entry, so the list is empty only when a given name matched none.
  if (items.empty())
    return fail("unknown command \"" + std::string(wanted) + "\" (help lists the commands)");
  return lines(items);
}

const std::vector<Command>& commands() {
  // Built on the first call and kept until the program ends, so references and pointers to its
  // entries stay valid between calls. Initialization of a local static is thread-safe in C++. The
  // arrows in the usage strings are padded to one column, because help prints them below each
  // other.
  static const std::vector<Command> kCommands = {
      {"attach", "attach IDENTIFIER [cable|wifi] [paired|unpaired]  -> ok DEVICEID", runAttach},
      {"detach", "detach DEVICE [cable|wifi]                        -> ok DEVICEID", runDetach},
      {"list", "list                                              -> one JSON line an attachment",
       runList},
      {"pair", "pair DEVICE                                       -> ok",
       [](Call& c) { return runPairing(c, true); }},
      {"unpair", "unpair DEVICE                                     -> ok",
       [](Call& c) { return runPairing(c, false); }},
      {"fail", "fail REQUEST COUNT CODE [TEXT]                    -> ok (COUNT 0 clears)", runFail},
      {"break", "break REQUEST COUNT close|garbage|no-result       -> ok", runBreak},
      {"notify", "notify DEVICE NAME                                -> ok CONNECTIONS", runNotify},
      {"notify-heard", "notify-heard DEVICE NAME                          -> ok HEARD CONNECTIONS",
       runNotifyHeard},
      {"pending-faults", "pending-faults                                    -> ok REQUESTS",
       runPendingFaults},
      {"restart-broker", "restart-broker [DOWN_MS]                          -> ok SYNC_CONNECTIONS",
       runRestartBroker},
      {"send", "send DEVICE JSON                                  -> ok", runSend},
      {"send-raw", "send-raw DEVICE HEX                               -> ok BYTES", runSendRaw},
      {"idle-exit", "idle-exit DEVICE                                  -> ok", runIdleExit},
      {"close", "close DEVICE                                      -> ok CONNECTIONS", runClose},
      {"close-notifications", "close-notifications DEVICE                        -> ok CONNECTIONS",
       runCloseNotifications},
      {"received", "received DEVICE                                   -> one JSON line a message",
       runReceived},
      {"wait-service", "wait-service DEVICE [TIMEOUT]                     -> ok DEVICEID",
       runWaitService},
      {"wait-received", "wait-received DEVICE COUNT [TIMEOUT]              -> ok RECEIVED",
       runWaitReceived},
      {"wait-observed", "wait-observed DEVICE NAME [TIMEOUT]               -> ok", runWaitObserved},
      {"help", "help [COMMAND]                                    -> these lines, or COMMAND's",
       runHelp},
  };
  return kCommands;
}

// Text without a newline is returned whole, as find then gives npos.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// Needs no Devsim, which lets the ctl client print the commands in its help without reaching a
// daemon.
std::vector<std::string> controlCommandUsages() {
  std::vector<std::string> usages;
  for (const Command& command : commands()) usages.emplace_back(command.usage);
  return usages;
}

std::string runControlCommand(Devsim& devsim, const std::string& line) {
  ControlWords words(line);
  // A blank line gets an empty reply, not even "ok", and is not logged.
  if (words.atEnd()) return {};
  const std::string_view name = words.next();
  std::string reply;
  const Command* found = nullptr;
  // Command names must match exactly, including case, unlike the request names in parseRequest.
  for (const Command& command : commands())
    if (command.name == name) found = &command;
  if (!found) {
    reply = fail("unknown command \"" + std::string(name) + "\" (help lists the commands)");
  } else {
    Call call{devsim, words};
    reply = found->run(call);
  }
  // Long lines, such as a send with a large message, are cut for the log only; the command itself
  // has already run on the full line. A line of 500 bytes is shown as its first 200 and "...".
  std::string shown =
      line.size() > kLoggedLineBytes ? line.substr(0, kLoggedLineBytes) + "..." : line;
  // Written after the command has run, so a waiting command appears in the log when it finishes.
  // Only the first reply line is kept: a listing of three shows as "ok 3 lines".
  devsimLog("control: " + shown + " -> " + firstLine(reply));
  return reply;
}
