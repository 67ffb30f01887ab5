// The host controller: relay, filter tables, queue, and the device
// lifecycle.
#include "host/TQHost.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <new>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "device/TQDeviceNotices.h"
#include "link/TQHostLink.h"
#include "logging/TQLogging.h"
#include "message/TQMessage.h"
#include "notifier/TQHostNotifier.h"
#include "platform/kestrane/Kestrane.h"
#include "platform/prefs/Preferences.h"
#include "platform/processlink/TQProcessLink.h"
#include "platform/runtime/Process.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/TestSetting.h"
#include "trace/TQHostObserver.h"

namespace {

// A link to the device through the device-access library: waits for the
// device, starts the sync service; null when that fails.
// What it comes across on the way is told to `observer` (when given).
std::shared_ptr<TQHostDeviceLink> connectRealLink(const std::string& deviceIdentifier,
                                                  TQDeviceObserver* observer) {
  std::shared_ptr<TQHostLink> link = TQHostLink::init();
  if (!link) return nullptr;
  link->setDeviceObserver(observer);
  if (!link->connectToDevice(deviceIdentifier)) return nullptr;
  return link;
}

// The default sender: the bytes the message came in when it has them,
// else its dictionary, encoded by the parent link.
int sendToParentLink(const TQMessage& message) {
  if (message.body())
    return TQProcessLinkSendSharedBodyToParent(message.body().shared(), message.body().size());
  return TQProcessLinkSendMessageToParent(message.dictionary());
}

// A bound from the program's own preferences: a positive count of bytes,
// with or without a unit ("64MiB"), else `fallback`. A value that is not
// such a count keeps the default rather than being read as another number
// ("64MB" is not 64); the preferences store says so on standard error.
size_t limitFromPreferences(const char* key, size_t fallback) {
  const std::optional<std::string> text = Preferences::appValue(key);
  if (!text) return fallback;
  const std::optional<int64_t> value = Preferences::byteSizeValue(*text);
  return value && *value > 0 ? static_cast<size_t>(*value) : fallback;
}

// Gives the memory that the allocator keeps free back to the system. After
// a queue has drained, the many small blocks of its messages' passage (the
// parent link's decoding, the frames the link has written) are free but
// stay with the allocator; a drained queue is to cost nothing. Called only
// when a queue has just emptied, so rarely.
void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// How long an end waits for the trace's writer to write what it holds.
constexpr std::chrono::milliseconds kTraceEndPatience{1000};

// The thread that comes second to the process's end waits here while the
// first one ends it.
[[noreturn]] void waitForTheEnd() {
  for (;;) pause();
}

// The bytes of the parent's messages in one read from which the parent is
// taken to be streaming (a quarter of the parent link's 256 KiB block).
constexpr size_t kTQHostStreamingRead = 64u * 1024u;

// Half a bound, and never 0: a bound lets at least one message through.
size_t halfOf(size_t bound) { return bound / 2 > 0 ? bound / 2 : 1; }

}  // namespace

TQHostLimits TQHost::configuredLimits() {
  static const TQHostLimits limits = [] {
    TQHostLimits read;
    read.inFlight = limitFromPreferences("TQInFlightLimit", TQHostLimits::kDefaultInFlight);
    read.queue = limitFromPreferences("TQQueueLimit", TQHostLimits::kDefaultQueue);
    return read;
  }();
  return limits;
}

long TQHost::retryPauseMilliseconds() {
  // Inherited by a production tqh, a shorter pause would make it hammer a
  // failing device, and a longer one would leave it idle for longer than
  // it ever is.
  static const long pause =
      static_cast<long>(readTestSetting("TQ_TEST_RETRY_MS", kTQHostShortestRetryPauseMilliseconds,
                                        kTQHostRetryPauseMilliseconds, TQTestSettingOutside::Held)
                            .value_or(kTQHostRetryPauseMilliseconds));
  return pause;
}

long TQHost::endPatienceMilliseconds() {
  static const long patience = static_cast<long>(
      readTestSetting("TQ_TEST_END_PATIENCE_MS", 0, 60000, TQTestSettingOutside::Ignored)
          .value_or(kTQHostEndPatienceMilliseconds));
  return patience;
}

std::shared_ptr<TQHost> TQHost::initWithTarget(std::optional<std::string> target,
                                               std::optional<std::string> library) {
  return std::make_shared<TQHost>(Passkey{}, std::move(target), std::move(library));
}

TQHost::TQHost(Passkey, std::optional<std::string> target, std::optional<std::string> library)
    : _deviceIdentifier(std::move(target)),
      _libraryIdentifier(std::move(library)),
      _limits(configuredLimits()),
      _linkConnector([this](const std::string& deviceIdentifier) {
        return connectRealLink(deviceIdentifier, _observer);
      }),
      _sendToParent(&sendToParentLink),
      _holdParent(&TQProcessLinkHoldReading),
      _pause(&sleepMilliseconds) {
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
  const std::string_view* name = message ? message->nameString() : nullptr;
  if (!name) return nullptr;  // a message without a name matches no filter
  auto found = map.find(*name);
  return found == map.end() ? nullptr : found->second;
}

// ---- The parent link ----

void TQHost::connectToProcessLink() {
  TQProcessLinkChildOptions options;
  options.frame = &TQHostProcessLinkFrameCallback;
  options.endOfFrames = &TQHostProcessLinkEndOfFramesCallback;
  options.context = this;
  options.sendBound = halfOf(_limits.inFlight);
  options.room = &TQHostProcessLinkRoomCallback;
  // The notices that tqh keeps trying to reach its device are true only
  // while the link lasts: said once it is open, never after its end.
  options.opened = [](void*) { TQNoticesParentLinkOpened(); };
  options.refused = [](size_t size, void* context) {
    auto* host = static_cast<TQHost*>(context);
    host->_liveState.refusedOne();
    if (host->_observer) host->_observer->refused("parent", size);
  };
  TQProcessLinkRunChildWithOptions(_readPipe, _writePipe, options);
  TQNoticesParentLinkEnded();
  // A signal's end is under way already: it ends the process.
  if (!_claimTheEnd()) waitForTheEnd();
  // What the parent wrote last is the device's all the same: a parent that
  // writes and closes at once must not lose it. The wait is short and
  // bounded, so that it never hides the end of the parent link.
  const size_t undelivered = _deliverTheParentsLastMessages();
  // The trace's last line, and what its writer holds, within a bounded wait.
  if (_observer) _observer->end("parent link ended", _queuedCount.load(), kTraceEndPatience);
  // The lines go out only if standard output takes them at once: a reader
  // that has stopped reading, or another thread stuck writing to it, must
  // not keep the process alive after its parent.
  if (undelivered > 0)
    TQLOG_WITHOUT_WAITING(kTQLogCategoryHost, 4,
                          "%lu messages from the parent were not delivered to the device",
                          undelivered);
  TQLOG_BEFORE_EXIT(kTQLogCategoryHost, 6, "Lost connection to parent, closing TQH immediately.");
  // The parent is gone, so nothing that is still under way matters: no link
  // is closed and the queue is not drained; the system log's queue had its
  // short wait in the last line. Standard output lines are already written,
  // one write each.
  exitProcessNow(0);
}

void TQHost::endOnSignal(const std::shared_ptr<TQHost>& host, int signal) {
  const char* name = signal == SIGTERM  ? "SIGTERM"
                     : signal == SIGINT ? "SIGINT"
                     : signal == SIGHUP ? "SIGHUP"
                                        : "a signal";
  // The parent link's end is under way already: it ends the process.
  if (host && !host->_claimTheEnd()) waitForTheEnd();
  // As at the parent link's end: what tqh read from the parent before the
  // signal has the same short patience to reach the device; it reads no
  // more meanwhile, so that the patience is spent on what it had taken.
  if (host) host->_stopReadingTheParent();
  const size_t undelivered = host ? host->_deliverTheParentsLastMessages() : 0;
  const std::string reason = std::string("signal ") + name;
  if (host && host->_observer)
    host->_observer->end(reason.c_str(), host->_queuedCount.load(), kTraceEndPatience);
  if (undelivered > 0)
    TQLOG_WITHOUT_WAITING(kTQLogCategoryHost, 4,
                          "%lu messages from the parent were not delivered to the device",
                          undelivered);
  TQLOG_BEFORE_EXIT(kTQLogCategoryHost, 6, "Received %s, closing TQH.", name);
  exitProcessBySignal(signal);
}

struct TQHost::EndReport {
  Mutex mutex;
  CondVar answered;
  bool hasAnswer TQ_GUARDED_BY(mutex) = false;
  bool done TQ_GUARDED_BY(mutex) = false;       // nothing more will reach the device
  bool last TQ_GUARDED_BY(mutex) = false;       // set before the post: the patience is over
  size_t undelivered TQ_GUARDED_BY(mutex) = 0;  // not yet written to the link's connection
  std::shared_ptr<TQHostDeviceLink> link TQ_GUARDED_BY(mutex);  // the link to wait for
};

size_t TQHost::_deliverTheParentsLastMessages() {
  // Without a link up nothing more can be delivered in a short time: what
  // is posted or queued waits for a device that is not there.
  if (!_hasLink.load()) return _messagesPostedFromParent.load() + _queuedCount.load();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(endPatienceMilliseconds());
  size_t undelivered = _messagesPostedFromParent.load() + _queuedCount.load();
  bool late = false;  // the deadline has passed: one last report, briefly
  for (;;) {
    // The report runs behind every message posted from the parent, so it
    // sees them handed on (to the link or to the queue).
    auto report = std::make_shared<EndReport>();
    {
      MutexLock lock(report->mutex);
      report->last = late;
    }
    RunLoop::main()->post([self = shared_from_this(), report] { self->_reportTheEnd(*report); });
    std::shared_ptr<TQHostDeviceLink> link;
    {
      const auto until =
          late ? std::chrono::steady_clock::now() + std::chrono::milliseconds(200) : deadline;
      MutexLock lock(report->mutex);
      while (!report->hasAnswer)
        if (!report->answered.waitUntil(report->mutex, until)) break;
      // A main thread that does not answer in time (it is in the pause
      // between two attempts) has handed on nothing more.
      if (!report->hasAnswer)
        return late ? undelivered : _messagesPostedFromParent.load() + _queuedCount.load();
      undelivered = report->undelivered;
      if (report->done || late) return undelivered;
      link = report->link;
    }
    if (!link) return undelivered;
    if (!link->waitUntilWritten(deadline)) late = true;
  }
}

void TQHost::_reportTheEnd(EndReport& report) {
  const uint64_t unwritten = _unwrittenOnLink();
  const bool linkCarries = _link && !_link->hasClosed();
  const TQHostLinkSendCounts counts = _link ? _link->sendCounts() : TQHostLinkSendCounts{};
  {
    MutexLock lock(report.mutex);
    report.hasAnswer = true;
    report.undelivered = _messagesPostedFromParent.load() + _messageQueue.count() + unwritten;
    report.done = !linkCarries || (_messageQueue.empty() && counts.accepted == counts.written &&
                                   _messagesPostedFromParent.load() == 0);
    report.link = linkCarries ? _link : nullptr;
    if (report.done || report.last) _handingOnEnded = true;
  }
  report.answered.signalAll();
}

uint64_t TQHost::_unwrittenOnLink() const {
  if (!_link) return 0;
  const TQHostLinkSendCounts counts = _link->sendCounts();
  uint64_t unwritten = counts.accepted - counts.written;
  if (unwritten > 0 && counts.written == 0 && _capabilitiesOnLink) --unwritten;
  return unwritten;
}

int32_t TQHostProcessLinkMessageCallback(const Plist& dictionary, void* context) {
  auto* host = static_cast<TQHost*>(context);
  if (!host) return 0;
  auto message = std::make_shared<TQMessage>(dictionary);
  const size_t bytes = message->weight();
  host->_postFromParent({std::move(message)}, bytes);
  return 0;
}

bool TQHostProcessLinkFrameCallback(std::span<const uint8_t> body,
                                    const std::shared_ptr<const void>& block, void* context) {
  auto* host = static_cast<TQHost*>(context);
  try {
    TQMessageScan scan;
    if (!TQMessage::scan(body, scan) || !scan.dictionary) return false;
    if (!host) return true;
    host->_readBatch.add(scan, TQMessageBody::view(block, body));
  } catch (const std::bad_alloc&) {
    if (!host) return true;
    // This one message is refused; those around it go on.
    TQLOG_WITHOUT_WAITING(
        kTQLogCategoryHost, 3,
        "A message of %lu bytes from the parent cannot be held: out of memory; refused",
        body.size());
    host->_liveState.refusedOne();
    if (host->_observer) host->_observer->refused("parent", body.size());
    return true;
  }
  host->_readBatchBytes += body.size();
  return true;
}

void TQHostProcessLinkEndOfFramesCallback(void* context) {
  auto* host = static_cast<TQHost*>(context);
  if (!host || host->_readBatch.empty()) return;
  const size_t bytes = host->_readBatchBytes;
  host->_readBatchBytes = 0;
  host->_postFromParent(host->_readBatch.finish(), bytes);
}

void TQHostProcessLinkRoomCallback(void* context) {
  auto* host = static_cast<TQHost*>(context);
  if (!host) return;
  // The parent-link thread holds the host while the link runs, and the
  // library never calls this after its run call has returned.
  RunLoop::main()->post([host = host->shared_from_this()] { host->_parentHasRoom(); });
}

// ---- From the parent to the device ----

void TQHost::_postFromParent(std::vector<std::shared_ptr<TQMessage>> messages, size_t bytes) {
  _postedFromParent.fetch_add(bytes);
  _messagesPostedFromParent.fetch_add(messages.size());
  // The parent-link thread holds the host while the library calls us, so
  // shared_from_this() is safe here; the task holds host and messages until
  // it has run.
  const size_t count = messages.size();
  RunLoop::Task task = [host = shared_from_this(), messages = std::move(messages), bytes, count] {
    host->_processMessages(messages, bytes);
    host->_messagesPostedFromParent.fetch_sub(count);
  };
  // A read that took what the parent had written is run here, for the main
  // thread, when it sleeps with nothing queued: the messages then reach the
  // link without a wake-up. A read this large comes from a stream: posted,
  // so that this thread reads on while the main thread relays.
  if (bytes < kTQHostStreamingRead) {
    RunLoop::main()->runHereOrPost(std::move(task));
  } else {
    RunLoop::main()->post(std::move(task));
  }
  if (_postedFromParent.load() >= halfOf(_limits.inFlight)) _reconsiderParentHold();
}

void TQHost::_processMessages(const std::vector<std::shared_ptr<TQMessage>>& messages,
                              size_t bytes) {
  // Once the end's count is made, nothing more is handed on: a message
  // handed now could be neither written nor counted before the process
  // ends (a block that the reader finished after a signal's end began).
  if (!_handingOnEnded)
    for (const auto& message : messages) _processMessage(message);
  _postedFromParent.fetch_sub(bytes);
  _reconsiderParentHold();
}

bool TQHost::holdsParentReading() const {
  MutexLock lock(_parentHoldMutex);
  return _parentReadingHeld;
}

void TQHost::_stopReadingTheParent() {
  MutexLock lock(_parentHoldMutex);
  _parentReadingStopped = true;
  if (_parentReadingHeld) return;
  _parentReadingHeld = true;
  _holdParent(true);
}

void TQHost::_reconsiderParentHold() {
  MutexLock lock(_parentHoldMutex);
  // The posted bytes hold from their bound down to half of it, so that the
  // parent's reading is not held and let go at every block.
  const size_t bound = halfOf(_limits.inFlight);
  const size_t posted = _postedFromParent.load();
  if (posted >= bound) {
    _postedFull = true;
  } else if (posted <= bound / 2) {
    _postedFull = false;
  }
  const bool hold = _parentReadingStopped || _postedFull || _linkFull.load() || _queueFull.load();
  if (hold == _parentReadingHeld) return;
  _parentReadingHeld = hold;
  _holdParent(hold);
  if (hold) {
    TQLOG(kTQLogCategoryHost, 4,
          "Holding back the parent's messages: the host holds as much as it may for the device");
  } else {
    TQLOG(kTQLogCategoryHost, 4, "Taking the parent's messages again");
  }
}

void TQHost::_processMessage(const std::shared_ptr<TQMessage>& message) {
  // Its number goes with it: into the queue, onto the link's frames.
  const uint64_t id = _liveState.tookFromParent();
  message->setHostId(id);
  if (_observer) _observer->parentMessage(id, *message);
  if (TQHostMessageFilter filter = _filterFor(_outboundFilterMap, message.get())) {
    std::shared_ptr<TQHostDeviceLink> link = _link;
    if (!filter(*this, link, message)) {
      if (_observer) _observer->consumedParent(id, *message->nameString());
      return;
    }
  }
  try {
    relayMessageToDevice(message);
  } catch (const std::bad_alloc&) {
    // No room to queue or frame this one message: it is refused, and the
    // relay goes on with the next.
    TQLOG(kTQLogCategoryHost, 3,
          "A message of %lu bytes from the parent cannot be held: out of memory; refused",
          message->weight());
    _liveState.refusedOne();
    if (_observer) _observer->refusedParent(id, message->weight());
  }
}

bool TQHost::_handToLink(TQHostDeviceLink& link, const std::shared_ptr<TQMessage>& message,
                         bool fromQueue) {
  _liveState.handedToDevice();
  if (!_observer) return link.sendMessage(message);
  // Whether the link took it, from its count of frames taken.
  const uint64_t before = link.sendCounts().accepted;
  const bool room = link.sendMessage(message);
  _observer->handed(message ? message->hostId() : 0, fromQueue,
                    link.sendCounts().accepted > before);
  return room;
}

void TQHost::relayMessageToDevice(const std::shared_ptr<TQMessage>& message) {
  RunLoop::assertInMainThread("TQHost::relayMessageToDevice");
  // Behind queued messages that the link had no room for yet, a message
  // waits its turn in the queue; so it does when the link has closed and
  // its cancellation is on its way: it goes out on the next link instead
  // of being dropped by this one.
  if (_link && _messageQueue.empty() && !_link->hasClosed()) {
    const bool room = _handToLink(*_link, message, false);
    if (!room && !_linkFull.load()) {
      _linkFull.store(true);
      _reconsiderParentHold();
    }
    return;
  }
  if (!_link)
    TQLOG(kTQLogCategoryHost, 3, "Sending message without a link, holding until link is present");
  _messageQueue.push(message);
  _queuedCount.store(_messageQueue.count());
  _liveState.setQueue(_messageQueue.count(), _messageQueue.bytes());
  if (_observer)
    _observer->queued(message ? message->hostId() : 0, _messageQueue.count(),
                      _messageQueue.bytes());
  if (_messageQueue.bytes() >= _limits.queue && !_queueFull.load()) {
    _queueFull.store(true);
    _reconsiderParentHold();
  }
  if (!_link && _idleExited) {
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
  flags.respondsToRoomToSend = true;
  return flags;
}

void TQHost::linkHasRoomToSend(const std::shared_ptr<TQHostDeviceLink>& link) {
  RunLoop::assertInMainThread("TQHost::linkHasRoomToSend");
  if (!_link || link != _link || !_linkFull.load()) return;
  _linkFull.store(false);
  _reconsiderParentHold();
  _sendQueue();
}

void TQHost::_sendQueue() {
  // A link that has closed drops what it is given: the queue waits for
  // the next one.
  if (!_link || _messageQueue.empty() || _link->hasClosed()) return;
  // Each message is sent as the bytes it was queued as; its text form is
  // read from them only for the line. The link takes them while it has
  // room; the rest follows when it has room again, before anything newer.
  const std::shared_ptr<TQHostDeviceLink> link = _link;
  bool room = true;
  _messageQueue.takeWhile([&](const std::shared_ptr<TQMessage>& message) {
    TQLOG(kTQLogCategoryHost, 6, "Dequeuing queued message %@", message);
    room = _handToLink(*link, message, true);
    return room && !link->hasClosed();
  });
  _queuedCount.store(_messageQueue.count());
  _liveState.setQueue(_messageQueue.count(), _messageQueue.bytes());
  if (!room) _linkFull.store(true);
  if (_messageQueue.bytes() <= _limits.queue / 2) _queueFull.store(false);
  _reconsiderParentHold();
  if (_messageQueue.empty()) releaseFreedMemory();
}

void TQHost::linkDidReceiveMessage(const std::shared_ptr<TQHostDeviceLink>& link,
                                   const std::shared_ptr<TQMessage>& message,
                                   size_t undecodableSize) {
  RunLoop::assertInMainThread("TQHost::linkDidReceiveMessage");
  const uint64_t id = _liveState.tookFromDevice();
  if (_observer) _observer->deviceMessage(id, message.get(), undecodableSize);
  if (TQHostMessageFilter filter = _filterFor(_inboundFilterMap, message.get())) {
    if (!filter(*this, link, message)) {
      if (_observer) _observer->consumedDevice(id, *message->nameString());
      return;
    }
  }
  relayMessageToParent(message);
  if (!message) return;
  _liveState.relayedToParent();
  if (_observer) _observer->relayed(id);
}

void TQHost::linkDidRefuseMessage(const std::shared_ptr<TQHostDeviceLink>& /*link*/, size_t size) {
  RunLoop::assertInMainThread("TQHost::linkDidRefuseMessage");
  _liveState.refusedOne();
  if (_observer) _observer->refused("device", size);
}

void TQHost::relayMessageToParent(const std::shared_ptr<TQMessage>& message) {
  RunLoop::assertInMainThread("TQHost::relayMessageToParent");
  if (!message) {
    TQLOG(kTQLogCategoryHost, 4, "Message from device could not be decoded, not relayed to parent");
    return;
  }
  TQLOG(kTQLogCategoryHost, 7, "Relaying message to parent: %@", message);
  int sent = kTQProcessLinkSent;
  try {
    sent = _sendToParent(*message);
  } catch (const std::bad_alloc&) {
    TQLOG(kTQLogCategoryHost, 3,
          "A message of %lu bytes from the device cannot be held: out of memory; refused",
          message->weight());
    _liveState.refusedOne();
    if (_observer) _observer->refused("device", message->weight());
    return;
  }
  if (sent == kTQProcessLinkSentAboveBound && !_deviceReceivingHeld) {
    _deviceReceivingHeld = true;
    TQLOG(kTQLogCategoryHost, 4,
          "Holding back the device's messages: the parent is not taking them");
    _applyDeviceReceivingHold();
  }
}

void TQHost::_parentHasRoom() {
  if (!_deviceReceivingHeld) return;
  _deviceReceivingHeld = false;
  TQLOG(kTQLogCategoryHost, 4, "Taking the device's messages again");
  _applyDeviceReceivingHold();
}

void TQHost::_applyDeviceReceivingHold() {
  if (_link && _link->receivingHeld() != _deviceReceivingHeld)
    _link->holdReceiving(_deviceReceivingHeld);
}

void TQHost::_dropLink() {
  _link->setDelegate({});
  _link.reset();
  _hasLink.store(false);
  _linkIdleExiting = false;
  _capabilitiesOnLink = false;
  // What the old link held to send is gone with it: it holds nothing back.
  if (_linkFull.exchange(false)) _reconsiderParentHold();
}

// ---- Device lifecycle ----

void TQHost::linkDidCancel(const std::shared_ptr<TQHostDeviceLink>& link,
                           const TQHostLinkEnding& ending) {
  RunLoop::assertInMainThread("TQHost::linkDidCancel");
  // A link that the host has dropped already (an idle exit, or a second
  // cancellation of the same link) must not take a newer link down or send
  // the parent a second "ConnectionInvalid".
  if (!_link || link != _link) return;
  if (_linkIdleExiting) {
    // The device said "IdleExit" and closed its end right after, and the
    // close came first: the same idle exit, not a break.
    disconnect();
    return;
  }
  const char* cause = TQHostLinkEndName(ending.cause.end);
  _liveState.linkEnded(cause, ending.cause.error, true);
  if (_observer) _observer->linkDown(cause, ending.cause.error, ending.unwritten);
  _dropLink();  // it closed itself: no shutdown
  relayMessageToParent(TQMessage::messageWithName("ConnectionInvalid", nullptr));
  TQLOG(kTQLogCategoryHost, 4, "Connection to tqc closed, attempting to reconnect...");
  runAndSetupNotifier(false);
}

TQHostNotifierDelegateFlags TQHost::notifierRespondsTo() const {
  TQHostNotifierDelegateFlags flags;
  flags.respondsToReceive = true;
  flags.respondsToStateChange = true;
  return flags;
}

void TQHost::notifierDidChangeState(const std::shared_ptr<TQHostNotifier>& /*notifier*/,
                                    bool listening, int32_t error) {
  if (_liveState.setNotifier(listening) && _observer) _observer->notifier(listening, error);
}

void TQHost::notifierDidRecieveNotification(const std::shared_ptr<TQHostNotifier>& /*notifier*/,
                                            const std::string& name) {
  if (name != kKNIdleWakeNotificationName) return;
  TQLOG(kTQLogCategoryHost, 6, "Reconnecting...");
  // The notifier holds its delegate for the length of this call, so the
  // host is alive here; the task holds it until it has run. Whether there
  // is anything to do is reconnect's to decide, on the main thread.
  RunLoop::main()->post([self = shared_from_this()] { self->reconnect(); });
}

void TQHost::runAndSetupNotifier(bool setupNotifierFirst) {
  RunLoop::assertInMainThread("TQHost::runAndSetupNotifier");
  if (_isConnecting) {
    // Work posted to the main thread runs inside the device waits of the
    // attempt under way. Its link serves this request as well, so nothing
    // is lost by not starting a second attempt inside the first (whose link
    // would then be replaced, or replace the one made here).
    TQLOG(kTQLogCategoryHost, 7, "A connection attempt is under way; its link will serve");
    return;
  }
  _isConnecting = true;
  if (_observer) _observer->search();
  if (setupNotifierFirst) setupNotifier();
  const bool hadLink = _link != nullptr;
  while (!connectToDevice()) _pause(retryPauseMilliseconds());
  _isConnecting = false;
  // A link's receiving is started once: not again when the link was there.
  if (!hadLink) _link->startReceiving();
}

bool TQHost::setupNotifier() {
  RunLoop::assertInMainThread("TQHost::setupNotifier");
  // Without an identifier no device could ever be found, and the wait
  // would hold the process for good with every message of the parent
  // queued; connectToDevice ends the process with a clear error instead.
  if (!_deviceIdentifier) return false;
  std::shared_ptr<TQHostNotifier> notifier = TQHostNotifier::init();
  notifier->setRetryPauseMilliseconds(retryPauseMilliseconds());
  notifier->setDeviceObserver(_observer);
  // Before the first attempt, so that the host hears whether it listens.
  notifier->setDelegate(weak_from_this());
  const bool listening = notifier->connectToDevice(*_deviceIdentifier);
  // A notifier that does not listen yet (no broker answered, its service
  // start failed, the device went in the settling pass, the broker went
  // away) keeps trying by itself: kept, it is heard once it listens.
  _notifier = notifier;
  return listening;
}

bool TQHost::connectToDevice() {
  RunLoop::assertInMainThread("TQHost::connectToDevice");
  if (_link) {
    TQLOG(kTQLogCategoryHost, 3, "connectToDevice called and we already have a link! %@", _link);
    return true;
  }
  if (!_deviceIdentifier) {
    // On the way to the end: a standard output that nobody reads must not
    // hold it.
    TQLOG_WITHOUT_WAITING(kTQLogCategoryHost, 3, "Must have device identifier");
    _endWithoutDeviceIdentifier();
  }
  const uint64_t number = _liveState.attempt();
  if (_observer) _observer->attempt(number);
  std::shared_ptr<TQHostDeviceLink> link = _linkConnector(*_deviceIdentifier);
  if (!link) {
    TQLOG(kTQLogCategoryHost, 3, "Could not connect to TQC through sentinex");
    return false;
  }
  TQLOG(kTQLogCategoryHost, 6, "Link to device established %@", link);
  _liveState.linkUp(link->interfaceType());
  if (_observer) _observer->linkUp(number, link->interfaceType());
  _link = link;
  _hasLink.store(true);
  link->setDelegate(weak_from_this());
  link->setSendBound(halfOf(_limits.inFlight));
  link->setReceiveBound(halfOf(_limits.inFlight));
  // A parent that is not taking messages holds the new link back too.
  _applyDeviceReceivingHold();
  // The link writes in the order handed over, so "Capabilities" always
  // precedes the queued messages on the link.
  if (_libraryIdentifier) {
    MutablePlist parameters =
        PlistValue::dictionary({{"LibraryID", PlistValue::string(*_libraryIdentifier)}});
    // The host's own: no number, and no count of the parent's messages.
    link->sendMessage(TQMessage::messageWithName("Capabilities", parameters));
    _capabilitiesOnLink = true;
  }
  _sendQueue();
  return true;
}

void TQHost::_endWithoutDeviceIdentifier() {
  // A parent that opens the read pipe in the ordinary blocking way would
  // wait in its open for good if this process ended before opening it: the
  // end comes once the parent link is open, so that the parent sees its
  // link end and this status.
  if (TQProcessLinkWaitUntilOpen()) {
    // "Must have device identifier" was queued long before: the system log
    // gets it too.
    TQLogDrainBeforeExit();
    exitProcessNow(kTQHostNoDeviceIdentifierExitStatus);
  }
  // The link ended before it opened: the parent-link thread ends the
  // process with the parent link's status. Nothing is left to do here.
  for (;;) pause();
}

void TQHost::disconnect() {
  RunLoop::assertInMainThread("TQHost::disconnect");
  _idleExited = true;
  _liveState.setIdleExited(true);
  if (!_link) return;
  // Delegate first, so the link's closing sends no linkDidCancel.
  _link->setDelegate({});
  _link->shutdown();
  // What the link took and did not write whole is not lost to the idle
  // exit: it goes first on the next link. What it wrote, the device may
  // have read; that is never sent again.
  TQHostLinkUnwritten unwritten = _link->takeUnwritten(kTQHostHandBackPatience);
  _liveState.linkEnded("idle exit", 0, false);
  if (unwritten.settled) {
    if (_observer) _observer->linkDownHandingBack("idle exit", unwritten.ids);
    _handBack(unwritten);
  } else {
    // What it wrote is not known: what it had not written is lost, as in a break.
    if (_observer) _observer->linkDown("idle exit", 0, unwritten.ids);
  }
  _dropLink();
}

void TQHost::_handBack(TQHostLinkUnwritten& unwritten) {
  size_t skip = unwritten.firstFrame == 0 && _capabilitiesOnLink ? 1 : 0;
  if (unwritten.bodies.size() <= skip) return;
  std::vector<std::shared_ptr<TQMessage>> messages;
  messages.reserve(unwritten.bodies.size() - skip);
  for (size_t i = skip; i < unwritten.bodies.size(); ++i) {
    TQMessageBody& body = unwritten.bodies[i];
    std::shared_ptr<TQMessage> message =
        body ? TQMessage::messageWithBody(std::move(body)) : nullptr;
    // It keeps its number: its fate goes on in the queue.
    if (message && i < unwritten.ids.size()) message->setHostId(unwritten.ids[i]);
    messages.push_back(std::move(message));
  }
  TQLOG(kTQLogCategoryHost, 6, "The link had not sent %lu messages; they go first on the next link",
        messages.size());
  _messageQueue.prepend(messages);
  _queuedCount.store(_messageQueue.count());
  _liveState.setQueue(_messageQueue.count(), _messageQueue.bytes());
  if (_messageQueue.bytes() >= _limits.queue && !_queueFull.load()) {
    _queueFull.store(true);
    _reconsiderParentHold();
  }
}

void TQHost::linkIsIdleExiting(const std::shared_ptr<TQHostDeviceLink>& link) {
  RunLoop::assertInMainThread("TQHost::linkIsIdleExiting");
  if (!_link || link != _link) return;
  _linkIdleExiting = true;
  // Not now: the link is in the middle of delivering this message. The
  // task names its link, so that it never takes down a newer one.
  RunLoop::main()->post([self = shared_from_this(), link] {
    if (self->_link && self->_link == link) self->disconnect();
  });
}

void TQHost::reconnect() {
  RunLoop::assertInMainThread("TQHost::reconnect");
  if (!_idleExited) return;
  _idleExited = false;
  _liveState.setIdleExited(false);
  runAndSetupNotifier(false);
}
