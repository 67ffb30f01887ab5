// The host controller: relay, filter tables, queue, and the part of the
// device lifecycle that the relay reaches.
#include "host/TQHost.h"

#include <utility>

#include "logging/TQLogging.h"
#include "message/TQMessage.h"
#include "platform/processlink/TQProcessLink.h"
#include "platform/runtime/Process.h"
#include "platform/runtime/RunLoop.h"

std::shared_ptr<TQHost> TQHost::initWithTarget(std::optional<std::string> target,
                                               std::optional<std::string> library) {
  return std::make_shared<TQHost>(Passkey{}, std::move(target), std::move(library));
}

TQHost::TQHost(Passkey, std::optional<std::string> target, std::optional<std::string> library)
    : _deviceIdentifier(std::move(target)),
      _libraryIdentifier(std::move(library)),
      _sendToParent([](const Plist& dictionary) { TQProcessLinkSendMessageToParent(dictionary); }) {
  _registerOutboundFilters();
  _registerInboundFilters();
}

// The link is released as it is: main destroys a host only when it refuses
// the command line, before any link exists.
TQHost::~TQHost() = default;

void TQHost::_setFilterForInboundMessage(std::string name, TQHostMessageFilter filter) {
  _inboundFilterMap[std::move(name)] = filter;
}

void TQHost::_setFilterForOutboundMessage(std::string name, TQHostMessageFilter filter) {
  _outboundFilterMap[std::move(name)] = filter;
}

void TQHost::_registerInboundFilters() {
  _setFilterForInboundMessage("Pong", &TQHostLinkPongFilter);
  _setFilterForInboundMessage("IdleExit", &TQHostLinkIdleExitFilter);
}

// Messages from the parent all go to the device: no outbound filter exists.
void TQHost::_registerOutboundFilters() {}

TQHostMessageFilter TQHost::_filterFor(const FilterMap& map, const TQMessage* message) {
  const std::string* name = message ? message->nameString() : nullptr;
  if (!name) return nullptr;  // a message without a name matches no filter
  auto found = map.find(*name);
  return found == map.end() ? nullptr : found->second;
}

// ---- The parent link ----

void TQHost::connectToProcessLink() {
  TQProcessLinkRunChild(_readPipe, _writePipe, &TQHostProcessLinkMessageCallback, this);
  TQLOG(kTQLogCategoryHost, 6, "Lost connection to parent, closing TQH immediately.");
  // The parent is gone, so nothing that is still under way matters: no link
  // is closed, the queue is not drained, and the system log's queue is not
  // waited for. Standard output lines are already written, one write each.
  exitProcessNow(0);
}

int32_t TQHostProcessLinkMessageCallback(const Plist& dictionary, void* context) {
  auto* host = static_cast<TQHost*>(context);
  if (!host) return 0;
  auto message = std::make_shared<TQMessage>(dictionary);
  // The parent-link thread holds the host while the library calls us, so
  // shared_from_this() is safe here; the task holds host and message until
  // it has run.
  RunLoop::main()->post([host = host->shared_from_this(), message = std::move(message)] {
    host->_processMessage(message);
  });
  return 0;
}

// ---- From the parent to the device ----

void TQHost::_processMessage(const std::shared_ptr<TQMessage>& message) {
  if (TQHostMessageFilter filter = _filterFor(_outboundFilterMap, message.get())) {
    std::shared_ptr<TQHostLink> link = _link;
    if (!filter(*this, link, message)) return;
  }
  relayMessageToDevice(message);
}

void TQHost::relayMessageToDevice(const std::shared_ptr<TQMessage>& message) {
  if (_link) {
    _link->sendMessage(message);
    return;
  }
  TQLOG(kTQLogCategoryHost, 3, "Sending message without a link, holding until link is present");
  _messageQueue.push_back(message);
  if (_idleExited) {
    TQLOG(kTQLogCategoryHost, 6, "Reconnecting from idle-exit");
    // Each message queued while idle-exited posts its own reconnect; the
    // first clears the flag and connects, the later ones find nothing to do.
    RunLoop::main()->post([self = shared_from_this()] { self->reconnect(); });
  }
}

// ---- From the device to the parent ----

TQHostLinkDelegateFlags TQHost::respondsTo() const {
  TQHostLinkDelegateFlags flags;
  flags.respondsToReceive = true;
  flags.respondsToCancel = true;
  return flags;
}

void TQHost::linkDidReceiveMessage(const std::shared_ptr<TQHostLink>& link,
                                   const std::shared_ptr<TQMessage>& message) {
  if (TQHostMessageFilter filter = _filterFor(_inboundFilterMap, message.get())) {
    if (!filter(*this, link, message)) return;
  }
  relayMessageToParent(message);
}

void TQHost::relayMessageToParent(const std::shared_ptr<TQMessage>& message) {
  if (!message) {
    TQLOG(kTQLogCategoryHost, 4, "Message from device could not be decoded, not relayed to parent");
    return;
  }
  TQLOG(kTQLogCategoryHost, 7, "Relaying message to parent: %@", message);
  _sendToParent(message->dictionary());
}

// ---- Device lifecycle, as far as the relay reaches it ----

void TQHost::linkDidCancel(const std::shared_ptr<TQHostLink>& link) {
  // A link that the host has dropped already (an idle exit, or a second
  // cancellation of the same link) must not take a newer link down or send
  // the parent a second "ConnectionInvalid".
  if (!_link || link != _link) return;
  _link->setDelegate({});
  _link.reset();  // it closed itself: no shutdown
  relayMessageToParent(TQMessage::messageWithName("ConnectionInvalid", nullptr));
  TQLOG(kTQLogCategoryHost, 4, "Connection to tqc closed, attempting to reconnect...");
  runAndSetupNotifier(false);
}

void TQHost::runAndSetupNotifier(bool setupNotifierFirst) {
  if (setupNotifierFirst) setupNotifier();
  const bool hadLink = _link != nullptr;
  // A link's receiving is started once: not again when the link was there.
  if (connectToDevice() && !hadLink) _link->startReceiving();
}

bool TQHost::setupNotifier() { return false; }

bool TQHost::connectToDevice() {
  if (_link) {
    TQLOG(kTQLogCategoryHost, 3, "connectToDevice called and we already have a link! %@", _link);
    return true;
  }
  std::shared_ptr<TQHostLink> link = _linkConnector ? _linkConnector(_deviceIdentifier) : nullptr;
  if (!link) return false;
  TQLOG(kTQLogCategoryHost, 6, "Link to device established %@", link);
  _link = link;
  link->setDelegate(weak_from_this());
  // The link writes in the order handed over, so "Capabilities" always
  // precedes the queued messages on the connection.
  if (_libraryIdentifier) {
    Plist parameters = PlistValue::dictionary({{"LibraryID", PlistValue::string(*_libraryIdentifier)}});
    link->sendMessage(TQMessage::messageWithName("Capabilities", parameters));
  }
  for (size_t i = 0; i < _messageQueue.size(); ++i) {
    TQLOG(kTQLogCategoryHost, 6, "Dequeuing queued message %@", _messageQueue[i]);
    link->sendMessage(_messageQueue[i]);
  }
  _messageQueue.clear();
  return true;
}

void TQHost::disconnect() {
  _idleExited = true;
  if (!_link) return;
  // Delegate first, so the link's closing sends no linkDidCancel.
  _link->setDelegate({});
  _link->shutdown();
  _link.reset();
}

void TQHost::reconnect() {
  if (!_idleExited) return;
  _idleExited = false;
  runAndSetupNotifier(false);
}
