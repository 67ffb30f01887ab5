// The host controller: one per process, made by main. It owns the device
// link, the notifier, the two filter tables and the queue of messages from
// the parent that wait for a device link; it relays messages both ways
// between the parent link and the device link, and gets and keeps the device
// link: connecting (again every 5000 ms until a link is up), "Capabilities"
// and the queue on each new link, "ConnectionInvalid" to the parent when a
// link breaks, and the idle exit with its wake. It bounds what it holds in
// each direction: past a bound it holds back the reading of the side that
// sends (the parent link's reading, the device link's receiving) and lets
// it go on once there is room again.
// Thread: every operation runs on the main thread, or on a reading thread
// that runs a main-loop task for it while it sleeps (RunLoop::runHereOrPost:
// one owner at a time, in order; relayMessageToDevice,
// relayMessageToParent, the link delegate's operations and the device
// lifecycle abort with one line naming the operation when called elsewhere),
// except connectToProcessLink
// (the parent-link thread's entry), TQHostProcessLinkMessageCallback (any
// thread), the frame callbacks (the parent-link thread),
// TQHostProcessLinkRoomCallback
// (the parent link's writer thread) and notifierDidRecieveNotification (the
// device-access library's reader thread); those only reach the host's state
// by posting to the main thread, apart from the count of bytes posted from
// the parent and the hold on the parent link's reading, which are made for
// any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/TQHostFilters.h"
#include "host/TQHostMessageQueue.h"
#include "link/TQHostDeviceLink.h"
#include "message/TQMessage.h"
#include "notifier/TQHostNotifierDelegate.h"
#include "platform/plist/PlistValue.h"
#include "platform/runtime/Mutex.h"
#include "trace/TQHostObserver.h"
#include "trace/TQLiveState.h"

class TQHostNotifier;
class TQMessage;

// The callback handed to the parent-link library: makes a TQMessage of one
// dictionary from the parent and posts it to the main thread. `context` is
// the host, kept alive by the parent-link thread. Always answers 0.
// Thread: any; touches no field of the host.
int32_t TQHostProcessLinkMessageCallback(const Plist& dictionary, void* context);
// The frame callbacks handed to the parent-link library, which the host
// uses: each frame is checked by the message's scan (false, and nothing
// kept, for a body that holds no dictionary), and its message is made in
// the batch of its read (keeping its
// body where it lies in the read's block when it can be relayed as it
// came, so that a message costs no heap block of its own), and at the end
// of the read the batch is posted to the main thread as one task; the
// parent link's reading is held when the bytes posted and not yet handled
// have reached their bound. `context` is the host.
// Thread: the parent-link thread.
bool TQHostProcessLinkFrameCallback(std::span<const uint8_t> body,
                                    const std::shared_ptr<const void>& block, void* context);
void TQHostProcessLinkEndOfFramesCallback(void* context);
// The parent link's room callback: posts to the main thread that the
// parent takes messages again. `context` is the host. Thread: the parent
// link's writer thread, or the thread that relays to the parent, at the end
// of its task.
void TQHostProcessLinkRoomCallback(void* context);

// The bounds on what the host holds, in bytes. `inFlight` bounds each
// direction: of the parent's messages, those posted to the main thread and
// not yet handled (half of it) and those the device link holds to send (the
// other half); of the device's messages, those the device link has posted
// and not yet delivered (half) and those waiting for the parent (half).
// `queue` bounds the queue kept while no device is linked. A bound always
// lets one message through, whatever its size.
struct TQHostLimits {
  static constexpr size_t kDefaultInFlight = 16u * 1024u * 1024u;
  static constexpr size_t kDefaultQueue = 64u * 1024u * 1024u;
  size_t inFlight = kDefaultInFlight;
  size_t queue = kDefaultQueue;
};

// The pause between two failed connection attempts.
inline constexpr long kTQHostRetryPauseMilliseconds = 5000;
// How long an idle exit waits for the link's send thread to stop, so that
// what it had not written is known and handed back.
inline constexpr std::chrono::milliseconds kTQHostHandBackPatience{2000};
// How long the parent link's end waits for its last messages to reach the
// device before the process ends.
inline constexpr long kTQHostEndPatienceMilliseconds = 2000;
// The shortest pause that the test setting TQ_TEST_RETRY_MS can ask for.
inline constexpr long kTQHostShortestRetryPauseMilliseconds = 10;
// The exit status when a connection attempt finds no device identifier (the
// command line had no usable --target).
inline constexpr int kTQHostNoDeviceIdentifierExitStatus = 2;
// The exit status when tqh cannot go on: its memory ran out where no single
// message could be refused instead, or an exception reached the top of a
// thread. One fixed line on standard error says which.
inline constexpr int kTQHostCannotGoOnExitStatus = 3;

class TQHost : public TQHostDeviceLinkDelegate,
               public TQHostNotifierDelegate,
               public std::enable_shared_from_this<TQHost> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Makes a link to the device named by the identifier and answers it
  // connected, or null when no link came up. It may wait for the device,
  // running the main run loop meanwhile. The host's own makes a TQHostLink
  // and calls its connectToDevice.
  using LinkConnector =
      std::function<std::shared_ptr<TQHostDeviceLink>(const std::string& deviceIdentifier)>;
  // Delivers one message to the parent; answers as the parent-link
  // library's senders do (kTQProcessLinkSentAboveBound: slow down).
  using ParentSender = std::function<int(const TQMessage& message)>;
  // Holds the parent link's reading back (true) or lets it go on (false).
  using ParentHold = std::function<void(bool hold)>;
  // Pauses the main thread between two failed attempts; runs nothing.
  using Pause = std::function<void(long milliseconds)>;

  // The pause between two failed connection attempts: 5000 ms. For tests
  // only, the environment variable TQ_TEST_RETRY_MS (decimal milliseconds,
  // 0 to 5000, values below 10 taken as 10; anything else is ignored)
  // shortens it. Read once, on first use, for the whole process.
  static long retryPauseMilliseconds();
  // The patience at the parent link's end: kTQHostEndPatienceMilliseconds.
  // For tests only, TQ_TEST_END_PATIENCE_MS (decimal milliseconds, 0 to
  // 60000; anything else is not used, and said) sets another. Read once, on
  // first use.
  static long endPatienceMilliseconds();
  // The bounds as the program's own preferences file sets them:
  // "TQInFlightLimit" and "TQQueueLimit" in tqh.conf, in bytes, with or
  // without a unit of 1024 (K or KiB, M or MiB, G or GiB: "64MiB"; see
  // Preferences::byteSizeValue). A value that is not a positive count keeps
  // the default. Read once, on first use, for the whole process.
  static TQHostLimits configuredLimits();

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

  // Entry of the parent-link thread: runs the child side of the parent link
  // on the two pipes (batches, the parent writer's bound at half the
  // in-flight bound, and its room callback) until it ends; then gives what
  // it read from the parent at most endPatienceMilliseconds to reach the
  // device (no wait without a link up, none past the link's end), logs
  // what did not (only if standard output takes the lines at once), and
  // ends the process with status 0. Nothing is shut down first.
  [[noreturn]] void connectToProcessLink();

  // Ends the process on `signal` (SIGTERM, SIGINT or SIGHUP, taken on the
  // signal thread) the way the parent link's end does: what was read from
  // the parent has the same patience to reach the device, the trace writes
  // its "end", one level-6 line names the signal ("Received SIGTERM,
  // closing TQH."), and the process then ends as killed by that signal, so
  // that the parent's wait sees it. `host` is null before the host is
  // built: then nothing waits. Whichever of the two ends comes first ends
  // the process; the other waits for it. Never returns.
  [[noreturn]] static void endOnSignal(const std::shared_ptr<TQHost>& host, int signal);

  // From the parent: sends `message` on the link, or holds it in the queue
  // while there is none (and asks for a reconnect after an idle exit).
  void relayMessageToDevice(const std::shared_ptr<TQMessage>& message);
  // To the parent: hands the message to the parent link, as the bytes it
  // came in when it has them, else as its dictionary. A null message
  // (bytes from the device that were no message) is dropped with a log
  // line: there is no dictionary to send. When the parent link answers
  // that its bound is reached, the device link's receiving is held until
  // the parent link has room again.
  void relayMessageToParent(const std::shared_ptr<TQMessage>& message);

  // The delegate operations below (and respondsTo's flags) keep the
  // system's names, notifierDidRecieveNotification's spelling included.
  // TQHostDeviceLinkDelegate: receive, cancel and room to send, not
  // finish-sending.
  TQHostLinkDelegateFlags respondsTo() const override;
  void linkDidReceiveMessage(const std::shared_ptr<TQHostDeviceLink>& link,
                             const std::shared_ptr<TQMessage>& message,
                             size_t undecodableSize) override;
  // Drops the current link, tells the parent "ConnectionInvalid" and connects
  // again; returns once a new link is up. A cancellation from a link that is
  // no longer the current one (the host dropped it already, for an idle exit
  // or after an earlier cancellation) is ignored: it must not drop a newer
  // link or tell the parent twice.
  void linkDidCancel(const std::shared_ptr<TQHostDeviceLink>& link,
                     const TQHostLinkEnding& ending) override;
  // The current link has room to send again: the parent's messages may
  // flow again, if nothing else holds them.
  void linkHasRoomToSend(const std::shared_ptr<TQHostDeviceLink>& link) override;
  // A frame from the current link could not be held: counted, and told.
  void linkDidRefuseMessage(const std::shared_ptr<TQHostDeviceLink>& link, size_t size) override;

  // TQHostNotifierDelegate. The idle-wake notification posts reconnect to
  // the main thread; other names are ignored. Reads no field of the host.
  // Thread: the device-access library's reader.
  TQHostNotifierDelegateFlags notifierRespondsTo() const override;
  void notifierDidRecieveNotification(const std::shared_ptr<TQHostNotifier>& notifier,
                                      const std::string& name) override;
  // Kept in the live state and told when it changes. Thread: the notifier's
  // (the main thread).
  void notifierDidChangeState(const std::shared_ptr<TQHostNotifier>& notifier, bool listening,
                              int32_t error) override;

  // Device lifecycle.
  // Sets up the notifier when asked, then connects, pausing between failed
  // attempts without limit; starts receiving on the link that this call
  // brought up. Returns once a link is in place. The main thread runs its
  // run loop inside the device waits, so work posted meanwhile runs inside
  // this call; a request to connect that arrives that way (a reconnect, a
  // cancellation) starts no attempt of its own: the attempt under way
  // brings up the link that serves it, and the messages queued meanwhile go
  // out on that link.
  void runAndSetupNotifier(bool setupNotifierFirst);
  // Makes the notifier (with the host's retry pause) and waits for it to
  // listen on the device; answers true when it does. The notifier is kept
  // also when it does not listen yet (even when no broker answered), since
  // it then keeps trying by itself on the retry pause. Answers false at
  // once without a device identifier: no device could be found
  // (connectToDevice then ends the process).
  bool setupNotifier();
  // Answers true when a link is in place. A new link gets "Capabilities"
  // (when a library identifier is set), then the queue, oldest first.
  // Without a device identifier it ends the process with
  // kTQHostNoDeviceIdentifierExitStatus once the parent link is open (or
  // leaves the end to the parent-link thread when that link ends first).
  bool connectToDevice();
  // The device is idle-exiting: raise the flag and drop the link.
  void disconnect();
  // The device said "IdleExit" on `link`: the link is dropped as an idle
  // exit once its delivery has returned (a posted disconnect), and a close
  // of that link that the host hears first ends it as the same idle exit,
  // not as a break. Nothing when `link` is not the current link.
  void linkIsIdleExiting(const std::shared_ptr<TQHostDeviceLink>& link);
  // After an idle exit: clear the flag and connect. Otherwise nothing.
  void reconnect();

  // Kept for the interface; nothing in the system reads or writes them: the
  // descriptors are plain fields, and keepRunning stays true (the main loop
  // runs for good).
  int32_t readfd() const { return _readfd; }
  void setReadfd(int32_t fd) { _readfd = fd; }
  int32_t writefd() const { return _writefd; }
  void setWritefd(int32_t fd) { _writefd = fd; }
  bool keepRunning() const { return !_isShuttingDown; }

  // Seams for tests. The connector defaults to a real TQHostLink, the
  // sender to the parent-link library's TQProcessLinkSendMessageToParent,
  // the pause to sleepMilliseconds.
  void setLinkConnector(LinkConnector connector) { _linkConnector = std::move(connector); }
  void setParentSender(ParentSender sender) { _sendToParent = std::move(sender); }
  void setPauseForTesting(Pause pause) { _pause = std::move(pause); }
  // The hold defaults to TQProcessLinkHoldReading.
  void setParentHoldForTesting(ParentHold hold) { _holdParent = std::move(hold); }
  // REQUIRES: before the first message.
  void setLimitsForTesting(TQHostLimits limits) { _limits = limits; }
  // Whom the host tells what happens (TQHostObserver.h), borrowed: it must
  // outlive the host. None by default: nobody is told. tqh gives its trace
  // when one is asked for, and none otherwise. The host hands it on to the
  // links its own connector makes and to its notifier, for what they come
  // across. REQUIRES: set before connectToProcessLink starts and never
  // changed after (the parent-link thread reads it).
  void setObserver(TQHostObserver* observer) { _observer = observer; }
  TQHostObserver* observer() const { return _observer; }
  // What the host is doing now, kept whether or not anybody observes it:
  // SIGUSR1's line (TQLiveState.h). Any thread.
  const TQLiveState& liveState() const { return _liveState; }

  // Read-only views of the state, for main and tests.
  const std::shared_ptr<TQHostDeviceLink>& link() const { return _link; }
  const std::shared_ptr<TQHostNotifier>& notifier() const { return _notifier; }
  bool isConnecting() const { return _isConnecting; }
  // The queued messages, oldest first, each made anew from its bytes.
  std::vector<std::shared_ptr<TQMessage>> messageQueue() const { return _messageQueue.messages(); }
  size_t queuedMessageCount() const { return _messageQueue.count(); }
  size_t queuedBytes() const { return _messageQueue.bytes(); }
  const TQHostLimits& limits() const { return _limits; }
  // Whether the host holds the parent link's reading back now. Any thread.
  bool holdsParentReading() const TQ_EXCLUDES(_parentHoldMutex);
  // Whether the host holds the device link's receiving back (the parent
  // link answered that its bound is reached, and has not had room since).
  bool holdsDeviceReceiving() const { return _deviceReceivingHeld; }
  bool idleExited() const { return _idleExited; }
  const std::optional<std::string>& deviceIdentifier() const { return _deviceIdentifier; }
  const std::optional<std::string>& libraryIdentifier() const { return _libraryIdentifier; }

 private:
  friend int32_t TQHostProcessLinkMessageCallback(const Plist& dictionary, void* context);
  friend bool TQHostProcessLinkFrameCallback(std::span<const uint8_t> body,
                                             const std::shared_ptr<const void>& block,
                                             void* context);
  friend void TQHostProcessLinkEndOfFramesCallback(void* context);
  friend void TQHostProcessLinkRoomCallback(void* context);
  friend class TQHostTestPeer;  // tests register outbound filters

  // Looked up by the message's name as it lies in the message, without a
  // string made for each lookup.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using FilterMap = std::unordered_map<std::string, TQHostMessageFilter, NameHash, std::equal_to<>>;

  // What the main thread tells the parent-link thread at the parent link's
  // end (_deliverTheParentsLastMessages).
  struct EndReport;
  // The parent-link thread, once the parent link has ended: waits, within
  // the patience, until the main thread has handed on every message read
  // from the parent and the link has written them; answers how many did
  // not reach the link's connection.
  size_t _deliverTheParentsLastMessages();
  // The first of the process's two ends (the parent link's, a signal's)
  // answers true; a later one must wait for the first to end the process.
  bool _claimTheEnd() { return !_ending.exchange(true); }
  // Holds the parent link's reading for the rest of the process. Any thread.
  void _stopReadingTheParent();
  // Main thread: how the parent's last messages stand.
  void _reportTheEnd(EndReport& report);
  // The parent's messages that the current link took and has not written
  // whole (the host's own "Capabilities" left out). Main thread.
  uint64_t _unwrittenOnLink() const;
  // connectToDevice without a device identifier: waits for the parent link
  // to open, then ends the process. Never returns.
  [[noreturn]] void _endWithoutDeviceIdentifier();
  // Any thread: counts `bytes` of the parent's messages as posted, posts
  // them to the main thread as one task, and holds the parent when due.
  void _postFromParent(std::vector<std::shared_ptr<TQMessage>> messages, size_t bytes);
  // Main thread: the messages of one posted task, in order; then their
  // bytes no longer count as posted.
  void _processMessages(const std::vector<std::shared_ptr<TQMessage>>& messages, size_t bytes);
  // Any thread: holds or lets go of the parent link's reading as the
  // bytes posted, the link's room and the queue say; one line per change.
  void _reconsiderParentHold() TQ_EXCLUDES(_parentHoldMutex);
  // Main thread: the parent link has room again.
  void _parentHasRoom();
  // Main thread: the device link's receiving held or not, as _deviceReceivingHeld says.
  void _applyDeviceReceivingHold();
  // Main thread: sends the queue to the link, oldest first, while the link
  // has room; the rest waits for linkHasRoomToSend.
  void _sendQueue();
  // Main thread: drops the current link (its delegate cleared first).
  void _dropLink();
  // Main thread: puts what the link (shut down for an idle exit) had taken
  // and not written whole back at the front of the queue, in order, but the
  // host's own "Capabilities"; the next link sends a fresh one first.
  void _handBack(TQHostLinkUnwritten& unwritten);
  // Hands `message` to `link` (sendMessage's answer), counts it, and tells
  // the observer (if any) whether the link took it.
  bool _handToLink(TQHostDeviceLink& link, const std::shared_ptr<TQMessage>& message,
                   bool fromQueue);
  // The system's names for these operations, kept as it names them.
  // A message from the parent, on the main thread: outbound filter, then
  // relayMessageToDevice.
  void _processMessage(const std::shared_ptr<TQMessage>& message);
  // One filter per name and table; a later one replaces the earlier.
  void _setFilterForInboundMessage(std::string name, TQHostMessageFilter filter);
  void _setFilterForOutboundMessage(std::string name, TQHostMessageFilter filter);
  void _registerInboundFilters();
  void _registerOutboundFilters();
  static TQHostMessageFilter _filterFor(const FilterMap& map, const TQMessage* message);

  // The system's names for these fields, kept as it names them.
  std::shared_ptr<TQHostDeviceLink> _link;    // null while there is none
  std::shared_ptr<TQHostNotifier> _notifier;  // set by setupNotifier; null until then
  const std::optional<std::string> _deviceIdentifier;
  const std::optional<std::string> _libraryIdentifier;
  FilterMap _inboundFilterMap;       // messages from the device
  FilterMap _outboundFilterMap;      // messages from the parent; stays empty
  TQHostMessageQueue _messageQueue;  // oldest first
  bool _idleExited = false;          // from disconnect until reconnect acts on it
  const char* _readPipe = nullptr;   // borrowed
  const char* _writePipe = nullptr;  // borrowed
  // Kept for the interface (readfd, writefd, keepRunning); nothing uses them.
  bool _isShuttingDown = false;  // nothing raises it
  int32_t _readfd = 0;
  int32_t _writefd = 0;

  bool _linkIdleExiting = false;  // the current link said "IdleExit"; cleared with the link

  // Raised while runAndSetupNotifier is under way, so that attempts never nest.
  bool _isConnecting = false;

  TQHostLimits _limits;  // set by the constructor; tests may set them before use

  // Backpressure on the parent's side. The count is changed on the
  // parent-link thread and the main thread; the hold is decided under
  // _parentHoldMutex, so that its calls go out in the order of the decisions.
  std::atomic<size_t> _postedFromParent{0};          // posted to the main thread, not yet handled
  std::atomic<size_t> _messagesPostedFromParent{0};  // the same, in messages
  // Written on the main thread, read at the parent link's end: whether a
  // link is up, and how many messages the queue holds.
  std::atomic<bool> _hasLink{false};
  std::atomic<bool> _ending{false};  // an end of the process is under way (_claimTheEnd)
  std::atomic<size_t> _queuedCount{0};
  bool _capabilitiesOnLink =
      false;                     // main thread: the current link's first frame is the host's own
  bool _handingOnEnded = false;  // main thread: the end's count is made; nothing more is handed on
  // The batch being built from the parent link's read under way, and its
  // bytes: the parent-link thread only.
  TQMessageBatch _readBatch;
  size_t _readBatchBytes = 0;
  std::atomic<bool> _linkFull{false};   // written on the main thread: the link answered false
  std::atomic<bool> _queueFull{false};  // written on the main thread: the queue is at its bound
  mutable Mutex _parentHoldMutex;
  bool _postedFull TQ_GUARDED_BY(_parentHoldMutex) = false;  // past the bound, until half of it
  // The parent link's reading is held back now (what _holdParent was last told).
  bool _parentReadingHeld TQ_GUARDED_BY(_parentHoldMutex) = false;
  // A signal's end: the parent's reading stays held for good.
  bool _parentReadingStopped TQ_GUARDED_BY(_parentHoldMutex) = false;
  // Backpressure on the device's side, main thread only: the parent is not
  // taking the device's messages (the parent link answered that its bound
  // is reached, and has not had room since), so the device link's
  // receiving is held.
  bool _deviceReceivingHeld = false;

  TQHostObserver* _observer = nullptr;  // borrowed; see setObserver
  TQLiveState _liveState;               // written on the main thread; see liveState

  LinkConnector _linkConnector;
  ParentSender _sendToParent;
  ParentHold _holdParent;
  Pause _pause;
};
