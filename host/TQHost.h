// The host controller: one per process, made by main. It owns the device
// link, the two filter tables and the queue of messages from the parent that
// wait for a device link, and relays messages both ways between the parent
// link and the device link.
// Thread: every operation runs on the main thread, except connectToProcessLink
// (the parent-link thread's entry) and TQHostProcessLinkMessageCallback (any
// thread); both only reach the host's state by posting to the main thread.
//
// What the device lifecycle needs beyond the relay comes with the device-link
// work: the notifier and its idle-wake notification, the link's own search
// for the device (now behind setLinkConnector), the end of the process when
// no device identifier was given, and the retry every 5000 ms until a link is
// up. Until then a connection attempt is made once and no link comes up in
// tqh, so every message from the parent stays in the queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/TQHostFilters.h"
#include "link/TQHostLink.h"
#include "link/TQHostLinkDelegate.h"
#include "platform/plist/PlistValue.h"

class TQHostNotifier;
class TQMessage;

// The callback handed to the parent-link library: makes a TQMessage of one
// dictionary from the parent and posts it to the main thread. `context` is
// the host, kept alive by the parent-link thread. Always answers 0.
// Thread: any; touches no field of the host.
int32_t TQHostProcessLinkMessageCallback(const Plist& dictionary, void* context);

class TQHost : public TQHostLinkDelegate, public std::enable_shared_from_this<TQHost> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Makes a link to the device named by the identifier (absent when no
  // --target was given) and answers it connected, or null when no link came
  // up. It may wait for the device, running the main run loop meanwhile.
  using LinkConnector =
      std::function<std::shared_ptr<TQHostLink>(const std::optional<std::string>& deviceIdentifier)>;
  // Delivers one message dictionary to the parent.
  using ParentSender = std::function<void(const Plist& dictionary)>;

  // A host with both filter tables set up, an empty queue and no link.
  static std::shared_ptr<TQHost> initWithTarget(std::optional<std::string> target,
                                                std::optional<std::string> library);
  TQHost(Passkey, std::optional<std::string> target, std::optional<std::string> library);
  ~TQHost() override;
  TQHost(const TQHost&) = delete;
  TQHost& operator=(const TQHost&) = delete;

  // The pipe names, borrowed: they must outlive the host (main passes its
  // argv entries). REQUIRES: set before connectToProcessLink starts.
  void setReadPipe(const char* path) { _readPipe = path; }
  void setWritePipe(const char* path) { _writePipe = path; }
  const char* readPipe() const { return _readPipe; }
  const char* writePipe() const { return _writePipe; }
  // Plain fields; nothing in the system reads or writes the descriptors.
  int32_t readfd() const { return _readfd; }
  void setReadfd(int32_t fd) { _readfd = fd; }
  int32_t writefd() const { return _writefd; }
  void setWritefd(int32_t fd) { _writefd = fd; }

  // Entry of the parent-link thread: runs the child side of the parent link
  // on the two pipes until it ends, logs, and ends the process at once with
  // status 0. Nothing is shut down first.
  [[noreturn]] void connectToProcessLink();

  // From the parent: sends `message` on the link, or holds it in the queue
  // while there is none (and asks for a reconnect after an idle exit).
  void relayMessageToDevice(const std::shared_ptr<TQMessage>& message);
  // To the parent: hands the message's dictionary to the parent link. A null
  // message (bytes from the device that were no message) is dropped with a
  // log line: there is no dictionary to send.
  void relayMessageToParent(const std::shared_ptr<TQMessage>& message);

  // TQHostLinkDelegate: receive and cancel, not finish-sending.
  TQHostLinkDelegateFlags respondsTo() const override;
  void linkDidReceiveMessage(const std::shared_ptr<TQHostLink>& link,
                             const std::shared_ptr<TQMessage>& message) override;
  // Drops the current link, tells the parent "ConnectionInvalid" and connects
  // again. A cancellation from a link that is no longer the current one (the
  // host dropped it already) is ignored.
  void linkDidCancel(const std::shared_ptr<TQHostLink>& link) override;

  // Device lifecycle, as far as the relay reaches it.
  // Sets up the notifier when asked, then connects; starts receiving on a
  // link that this call brought up.
  void runAndSetupNotifier(bool setupNotifierFirst);
  // The notifier comes with the device-link work: answers false for now.
  bool setupNotifier();
  // Answers true when a link is in place. A new link gets "Capabilities"
  // (when a library identifier is set), then the queue, oldest first.
  bool connectToDevice();
  // The device is idle-exiting: raise the flag and drop the link.
  void disconnect();
  // After an idle exit: clear the flag and connect. Otherwise nothing.
  void reconnect();
  bool keepRunning() const { return !_isShuttingDown; }

  // Seams. Without a connector no link ever comes up; the sender defaults to
  // the parent-link library's TQProcessLinkSendMessageToParent.
  void setLinkConnector(LinkConnector connector) { _linkConnector = std::move(connector); }
  void setParentSender(ParentSender sender) { _sendToParent = std::move(sender); }

  // Read-only views of the state, for main and tests.
  const std::shared_ptr<TQHostLink>& link() const { return _link; }
  const std::vector<std::shared_ptr<TQMessage>>& messageQueue() const { return _messageQueue; }
  bool idleExited() const { return _idleExited; }
  const std::optional<std::string>& deviceIdentifier() const { return _deviceIdentifier; }
  const std::optional<std::string>& libraryIdentifier() const { return _libraryIdentifier; }

 private:
  friend int32_t TQHostProcessLinkMessageCallback(const Plist& dictionary, void* context);
  friend class TQHostTestPeer;  // tests register outbound filters

  using FilterMap = std::unordered_map<std::string, TQHostMessageFilter>;

  // A message from the parent, on the main thread: outbound filter, then
  // relayMessageToDevice.
  void _processMessage(const std::shared_ptr<TQMessage>& message);
  // One filter per name and table; a later one replaces the earlier.
  void _setFilterForInboundMessage(std::string name, TQHostMessageFilter filter);
  void _setFilterForOutboundMessage(std::string name, TQHostMessageFilter filter);
  void _registerInboundFilters();
  void _registerOutboundFilters();
  static TQHostMessageFilter _filterFor(const FilterMap& map, const TQMessage* message);

  std::shared_ptr<TQHostLink> _link;          // null while there is none
  std::shared_ptr<TQHostNotifier> _notifier;  // set with the device-link work; null until then
  const std::optional<std::string> _deviceIdentifier;
  const std::optional<std::string> _libraryIdentifier;
  FilterMap _inboundFilterMap;   // messages from the device
  FilterMap _outboundFilterMap;  // messages from the parent; stays empty
  std::vector<std::shared_ptr<TQMessage>> _messageQueue;  // oldest first
  bool _idleExited = false;     // from disconnect until reconnect acts on it
  bool _isShuttingDown = false;  // nothing raises it: the main loop runs for good
  int32_t _readfd = 0;
  int32_t _writefd = 0;
  const char* _readPipe = nullptr;   // borrowed
  const char* _writePipe = nullptr;  // borrowed

  LinkConnector _linkConnector;
  ParentSender _sendToParent;
};
