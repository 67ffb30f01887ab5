#include "link/TQHostLink.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <system_error>
#include <tuple>

#include "device/TQDeviceServiceStart.h"
#include "link/TQHostLinkFrameReader.h"
#include "logging/TQLogging.h"
#include "message/TQMessage.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/wire/FrameIO.h"

// ---- Life ----

TQHostLink::TQHostLink(Passkey)
    : _mainLoop(RunLoop::current()),
      _io{&KNDServiceConnectionSendParts, &KNDServiceConnectionReceive,
          [](const std::shared_ptr<_KNDServiceConnection>& connection) {
            if (connection) KNDServiceConnectionInvalidate(connection);
          },
          &KNDServiceConnectionSendPartsNow, &KNDServiceConnectionWaitForInput} {}

std::shared_ptr<TQHostLink> TQHostLink::init() {
  auto link = std::make_shared<TQHostLink>(Passkey{});
  link->_sendThread =
      Thread::bound(std::weak_ptr<TQHostLink>(link), &TQHostLink::_startSending, "tqh-link-send");
  link->_recvThread =
      Thread::bound(std::weak_ptr<TQHostLink>(link), &TQHostLink::_recv, "tqh-link-recv");
  return link;
}

TQHostLink::~TQHostLink() {
  // The members release the device, the connection (released, not
  // invalidated) and the threads.
  TQLOG(kTQLogCategoryHost, 7, "TQHostLink dealloc");
}

std::string TQHostLink::description() const {
  char text[48];
  std::snprintf(text, sizeof text, "<TQHostLink: %p>", static_cast<const void*>(this));
  return text;
}

void TQHostLink::setDelegate(std::weak_ptr<TQHostDeviceLinkDelegate> delegate) {
  _mainLoop->assertInLoopThread("TQHostLink::setDelegate");
  TQHostLinkDelegateFlags flags;
  if (auto held = delegate.lock()) flags = held->respondsTo();
  MutexLock lock(_delegateMutex);
  _delegate = std::move(delegate);
  _delegateFlags = flags;
  _delegateChanges.fetch_add(1, std::memory_order_relaxed);
}

std::pair<std::shared_ptr<TQHostDeviceLinkDelegate>, TQHostLinkDelegateFlags>
TQHostLink::delegateAndFlags() const {
  MutexLock lock(_delegateMutex);
  auto held = _delegate.lock();
  return {held, held ? _delegateFlags : TQHostLinkDelegateFlags{}};
}

void TQHostLink::setConnectionIOForTesting(ConnectionIO io) {
  if (io.send) {
    _io.send = std::move(io.send);
    _io.sendNow = nullptr;  // the library's cannot write to a transport of the test's own
  }
  if (io.sendNow) _io.sendNow = std::move(io.sendNow);
  if (io.receive) {
    _io.receive = std::move(io.receive);
    _io.waiting = nullptr;  // the library's cannot look into a transport of the test's own
  }
  if (io.waiting) _io.waiting = std::move(io.waiting);
  if (io.invalidate) _io.invalidate = std::move(io.invalidate);
}

// ---- Discovery ----

bool TQHostLink::connectToDevice(const std::string& deviceIdentifier) {
  _mainLoop->assertInLoopThread("TQHostLink::connectToDevice");
  _loadDeviceForIdentifier(deviceIdentifier);
  if (!_search.device()) return false;
  if (!_launchAndConnectToService(kKNSyncServiceName)) return false;
  TQLOG(kTQLogCategoryHost, 7, "Service started");
  return true;
}

void TQHostLink::_loadDeviceForIdentifier(const std::string& deviceIdentifier) {
  _search.setIdentifier(deviceIdentifier);
  _subscriptionHold = shared_from_this();
  std::shared_ptr<_KNDeviceNotificationContext> subscription;
  if (!TQSubscribeForDeviceNotifications(&_KNDeviceNotification, this, &subscription, __func__)) {
    _subscriptionHold.reset();  // the owner still holds the link
    return;
  }
  // The wait also ends when the subscription has stopped (the broker went
  // away): waiting on would hang the host instead of letting it try again.
  _search.wait([this] { return _subscriptionHold != nullptr; }, __func__);
  // The stopped record follows through this thread's loop and gives up the
  // subscription's hold.
  KNDeviceNotificationUnsubscribe(subscription);
}

void _KNDeviceNotification(KNDeviceNotificationRecord* record, void* context) {
  auto* link = static_cast<TQHostLink*>(context);
  TQLOG(kTQLogCategoryHost, 6, "Device notification received");
  switch (record->message) {
    case kKNDeviceAttached:
      link->_handleAttachedDevice(record->device);
      record->device.reset();  // the record's reference was the callback's
      break;
    case kKNDeviceDetached: link->_handleDetachedDevice(record->device); break;
    case kKNDeviceNotificationsStopped:
      TQLOG(kTQLogCategoryHost, 7, "Notifications stopped");
      // Deferred: the link may be running an operation on this thread right
      // now (its device wait), which must not find itself destroyed.
      RunLoop::deferRelease(std::move(link->_subscriptionHold));
      break;
    default: break;
  }
}

// The link keeps one attachment and nothing else: what the search does not
// keep is forgotten.
void TQHostLink::_handleAttachedDevice(const std::shared_ptr<_KNDevice>& device) {
  if (_observer)
    _observer->attachment(true, KNDeviceCopyDeviceIdentifier(device),
                          KNDeviceGetInterfaceType(device),
                          KNDeviceCopyDeviceIdentifier(device) == _search.identifier());
  _search.attached(device, __func__);
}

void TQHostLink::_handleDetachedDevice(const std::shared_ptr<_KNDevice>& device) {
  if (_observer)
    _observer->attachment(false, KNDeviceCopyDeviceIdentifier(device),
                          KNDeviceGetInterfaceType(device),
                          KNDeviceCopyDeviceIdentifier(device) == _search.identifier());
  _search.detached(device);
}

bool TQHostLink::_launchAndConnectToService(const std::string& serviceName) {
  return TQStartDeviceService(_search.device(), serviceName, &_service, __func__, _observer);
}

void TQHostLink::shutdown() {
  _mainLoop->assertInLoopThread("TQHostLink::shutdown");
  _setEnd(TQHostLinkEnd::ShutDown, 0);
  // The sender stops at once: a write under way fails with the connection,
  // and what it had not written whole is kept for takeUnwritten.
  _sendStopped.store(true);
  if (_service) _invalidateConnection();
  MutexLock lock(_sendMutex);
  _sendWake.signal();
}

TQHostLinkUnwritten TQHostLink::takeUnwritten(std::chrono::milliseconds patience) {
  _mainLoop->assertInLoopThread("TQHostLink::takeUnwritten");
  TQHostLinkUnwritten taken;
  std::vector<Frame> frames;
  {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    MutexLock lock(_sendMutex);
    if (_sendStarted.load())
      while (!_senderEnded)
        if (!_senderEndedWake.waitUntil(_sendMutex, deadline)) break;
    // A sender still in a write cannot say what it wrote: nothing is taken.
    if (_sendStarted.load() && !_senderEnded) {
      taken.counts = sendCounts();
      taken.ids = _unwrittenIds();
      return taken;
    }
    frames.swap(_unwritten);
  }
  frames.insert(frames.end(), std::make_move_iterator(_outbox.begin()),
                std::make_move_iterator(_outbox.end()));
  _outbox.clear();
  _outboxBytes = 0;
  taken.settled = true;
  taken.firstFrame = _framesWritten.load();
  taken.counts = sendCounts();
  taken.bodies.reserve(frames.size());
  taken.ids.reserve(frames.size());
  for (Frame& frame : frames) {
    taken.bodies.push_back(std::move(frame.body));
    taken.ids.push_back(frame.id);
  }
  return taken;
}

void TQHostLink::_invalidateConnection() {
  _io.invalidate(_service);
  // A receive thread held back reads what had arrived, to the end.
  _changeReceiveConditions([this]() TQ_REQUIRES(_recvMutex) { _invalidated = true; });
}

// ---- Sending ----

static_assert(2 * TQHostLink::kFramesPerSendCall <= IOV_MAX);

bool TQHostLink::sendMessage(const std::shared_ptr<TQMessage>& message) {
  _mainLoop->assertInLoopThread("TQHostLink::sendMessage");
  TQLOG(kTQLogCategoryHost, 7, "Sending message %@", message);
  // The message's body as it is, or its encoding (a message without
  // bytes goes as an empty frame).
  Frame frame;
  if (message) {
    frame.id = message->hostId();
    frame.body = message->body();
    if (!frame.body) {
      std::vector<uint8_t> encoded;
      if (message->appendData(encoded)) frame.body = TQMessageBody::adopt(std::move(encoded));
    }
  }
  const size_t length = frame.body.size();
  if (length > kMaxFrameBody) {
    // The length field could not carry it (or the device would refuse it);
    // sending it would break the stream for every frame behind it.
    TQLOG(kTQLogCategoryHost, 3, "Message of %lu bytes is too large to send, dropped", length);
    return _outboxBytes + _queuedBytes.load() <= _sendBound.load();
  }
  putFrameLength(frame.head, static_cast<uint32_t>(length));

  if (_shutdown.load() || _sendStopped.load()) return true;  // the link has closed: dropped
  if (!_sendStarted.load()) {
    _sendStarted.store(true);
    if (!_sendThread->start()) {
      const int error = errno;
      const std::string reason = std::error_code(error, std::generic_category()).message();
      _sendStarted.store(false);
      _setEnd(TQHostLinkEnd::ThreadFailed, error);
      TQLOG(kTQLogCategoryHost, 3, "Can't start the send thread: %s", reason);
      _closeConnection();
      return true;
    }
  }
  const size_t frameBytes = frame.bytes();
  _outbox.push_back(std::move(frame));  // first: a failed push changes nothing
  _outboxBytes += frameBytes;
  ++_framesAccepted;
  const bool room = _outboxBytes + _queuedBytes.load() <= _sendBound.load();
  if (!room) _overBound = true;

  // The frames of one task go over together when it returns; outside any
  // task, at once. A task run inside another (a nested run of the loop)
  // hands over at its own end, so that nothing waits for the outer one.
  // The task is named by its depth and its thread: a reading thread that
  // runs a task for the main thread (RunLoop::runHereOrPost) has depths of
  // its own, and its task must not wait for the end of one of the main
  // thread's that has the same depth.
  const int depth = RunLoop::taskDepth();
  const RunLoop* by = depth > 0 ? RunLoop::current().get() : nullptr;
  if (depth > 0 && depth == _handOverDepth && by == _handOverBy)
    return room;  // this task's end hands over
  if (depth > 0 && RunLoop::atEndOfTask([self = shared_from_this(), depth, by] {
        self->_handOverAtEndOfTask(depth, by);
      })) {
    _handOverDepth = depth;
    _handOverBy = by;
  } else {
    _handOver();
  }
  return room;
}

void TQHostLink::_handOverAtEndOfTask(int depth, const RunLoop* by) {
  if (_handOverDepth == depth && _handOverBy == by) {
    _handOverDepth = 0;
    _handOverBy = nullptr;
  }
  _handOver();
}

void TQHostLink::_handOver() {
  if (_outbox.empty()) return;
  std::vector<size_t> sentNow;  // the sizes of the frames written from here, for their lines
  bool wake = false;
  bool room = false;
  {
    MutexLock lock(_sendMutex);
    if (_senderEnded) {
      // The link has closed since: nothing sends them. Kept for
      // takeUnwritten, behind what the sender had not written.
      _unwritten.insert(_unwritten.end(), std::make_move_iterator(_outbox.begin()),
                        std::make_move_iterator(_outbox.end()));
      _outbox.clear();
    } else {
      // An idle sender with nothing queued would only be woken to write
      // these: what the connection takes at once goes from here, and the
      // sender gets the rest (a lone message then costs no hand-over).
      size_t whole = 0;
      if (_sendQueue.empty() && _senderWaiting && _io.sendNow && !_shutdown.load() &&
          !_sendStopped.load())
        whole = _writeNow(_outbox);
      for (size_t i = 0; i < whole; ++i) {
        sentNow.push_back(_outbox[i].bytes());
        _outboxBytes -= _outbox[i].bytes();
      }
      _framesWritten.fetch_add(whole);
      if (whole > 0)
        _outbox.erase(_outbox.begin(), _outbox.begin() + static_cast<std::ptrdiff_t>(whole));
      if (!_outbox.empty())
        _outboxBytes -= _outbox.front().written;  // what is left of one cut short
      if (_outbox.empty()) {
        // Nothing left for the sender.
      } else if (_sendQueue.empty()) {
        _sendQueue.swap(_outbox);  // the outbox gets the queue's emptied buffer back
      } else {
        _sendQueue.insert(_sendQueue.end(), std::make_move_iterator(_outbox.begin()),
                          std::make_move_iterator(_outbox.end()));
      }
      _outbox.clear();
      const size_t queued = _queuedBytes.load() + _outboxBytes;
      _queuedBytes.store(queued);
      // An answer of false asks for a room call: at once when what is left
      // is already down to half the bound, else when the sender drains it.
      if (_overBound) {
        if (queued <= _sendBound.load() / 2) {
          room = true;
        } else {
          _heldBack = true;
        }
      }
      wake = _senderWaiting && !_sendQueue.empty();
    }
  }
  _outboxBytes = 0;
  _overBound = false;
  for (const size_t size : sentNow)
    TQLOG(kTQLogCategoryHost, 6, "Sent %d", static_cast<ssize_t>(size));
  // A sender that is awake takes these frames when it is done with what it
  // holds; only a sleeping one is woken.
  if (wake) _sendWake.signal();
  if (room) _mainLoop->post([self = shared_from_this()] { self->_roomToSend(); });
}

size_t TQHostLink::_partsOf(Frame& frame, iovec* parts) {
  size_t used = 0;
  const size_t head = sizeof frame.head;
  if (frame.written < head) parts[used++] = {frame.head + frame.written, head - frame.written};
  const size_t bodyDone = frame.written > head ? frame.written - head : 0;
  if (frame.body.size() > bodyDone)
    parts[used++] = {const_cast<uint8_t*>(frame.body.bytes().data()) + bodyDone,
                     frame.body.size() - bodyDone};
  return used;
}

size_t TQHostLink::_wholeFrames(const std::vector<Frame>& frames, size_t first, size_t count,
                                size_t written) {
  size_t whole = 0;
  while (whole < count) {
    const size_t left = frames[first + whole].bytes() - frames[first + whole].written;
    if (written < left) break;
    written -= left;
    ++whole;
  }
  return whole;
}

size_t TQHostLink::_writeNow(std::vector<Frame>& frames) {
  iovec parts[2 * kFramesPerSendCall];
  size_t used = 0;
  size_t count = 0;
  size_t bytes = 0;
  while (count < frames.size() && count < kFramesPerSendCall &&
         (count == 0 || bytes + frames[count].bytes() <= kBytesPerSendCall)) {
    used += _partsOf(frames[count], parts + used);
    bytes += frames[count].bytes();
    ++count;
  }
  // A failure is the sender's to meet and report: these frames go to it.
  const ssize_t n = _io.sendNow(_service, parts, used);
  size_t left = n > 0 ? static_cast<size_t>(n) : 0;
  size_t whole = 0;
  while (whole < count && left >= frames[whole].bytes()) left -= frames[whole++].bytes();
  if (whole < count) frames[whole].written = left;
  return whole;
}

void TQHostLink::setSendBound(size_t bytes) {
  _mainLoop->assertInLoopThread("TQHostLink::setSendBound");
  _sendBound.store(bytes);
}

size_t TQHostLink::queuedSendBytes() const { return _queuedBytes.load(); }

bool TQHostLink::waitUntilWritten(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(_sendMutex);
  while (_queuedBytes.load() > 0 && !_senderEnded && !_shutdown.load() && !_sendStopped.load()) {
    _writtenWaiting = true;
    if (!_senderEndedWake.waitUntil(_sendMutex, deadline)) {
      _writtenWaiting = false;
      return _queuedBytes.load() == 0;
    }
  }
  _writtenWaiting = false;
  return true;
}

void TQHostLink::_startSending() {
  TQLOG(kTQLogCategoryHost, 7, "Starting send runloop");
  std::vector<Frame> done;  // a written batch, let go of outside the lock
  for (;;) {
    {
      MutexLock lock(_sendMutex);
      _senderWaiting = true;
      while (_sendQueue.empty() && !_shutdown.load() && !_sendStopped.load())
        _sendWake.wait(_sendMutex);
      _senderWaiting = false;
      if (_shutdown.load() || _sendStopped.load()) break;
      _sending.swap(_sendQueue);
    }
    const size_t whole = _sendData(_sending);
    {
      MutexLock lock(_sendMutex);
      // The sending stopped: what was not written whole is kept, in order.
      if (whole < _sending.size())
        _unwritten.insert(
            _unwritten.end(),
            std::make_move_iterator(_sending.begin() + static_cast<std::ptrdiff_t>(whole)),
            std::make_move_iterator(_sending.end()));
      _sending.swap(done);
    }
    done.clear();  // the frames' buffers go; the vector's room comes back with the next batch
  }
  // Frames still queued are kept, behind those of the write that stopped:
  // an owner that shut the link down may take them back (takeUnwritten);
  // otherwise they go with the link.
  {
    MutexLock lock(_sendMutex);
    _senderEnded = true;
    _senderEndedWake.signalAll();
    _unwritten.insert(_unwritten.end(), std::make_move_iterator(_sendQueue.begin()),
                      std::make_move_iterator(_sendQueue.end()));
    _sendQueue.clear();
    _queuedBytes.store(0);
  }
  TQLOG(kTQLogCategoryHost, 7, "Send runloop ended");
}

size_t TQHostLink::_sendData(std::vector<Frame>& frames) {
  iovec parts[2 * kFramesPerSendCall];
  size_t next = 0;
  while (next < frames.size()) {
    if (_shutdown.load() || _sendStopped.load())
      return next;  // closed meanwhile: the rest is not sent
    // One call: as many frames as the limits allow, at least one.
    size_t count = 0;
    size_t bytes = 0;
    size_t used = 0;
    while (next + count < frames.size() && count < kFramesPerSendCall &&
           (count == 0 || bytes + frames[next + count].bytes() <= kBytesPerSendCall)) {
      Frame& frame = frames[next + count];
      used += _partsOf(frame, parts + used);
      bytes += frame.bytes() - frame.written;
      ++count;
    }
    const ssize_t n = _io.send(_service, parts, used);
    if (n < 0) {
      const int error = errno;
      // The send advances the parts past what it wrote: the frames that
      // went out whole before it failed count as written.
      size_t unwritten = 0;
      for (size_t i = 0; i < used; ++i) unwritten += parts[i].iov_len;
      const size_t whole = _wholeFrames(frames, next, count, bytes - unwritten);
      _framesWritten.fetch_add(whole);
      const std::string reason = std::error_code(error, std::generic_category()).message();
      // A write that the owner's shutdown ended is no fault of the device.
      TQLOG(kTQLogCategoryHost, endCause().end == TQHostLinkEnd::ShutDown ? 7 : 3,
            "Can't send bytes %s", reason);
      _setEnd(TQHostLinkEnd::WriteFailed, error);
      _sendFailed();
      return next + whole;
    }
    // Every frame that went out whole was sent.
    auto left = static_cast<size_t>(n);
    size_t whole = 0;
    for (; whole < count && left >= frames[next + whole].bytes() - frames[next + whole].written;
         ++whole) {
      const auto size = static_cast<ssize_t>(frames[next + whole].bytes());
      left -= frames[next + whole].bytes() - frames[next + whole].written;
      TQLOG(kTQLogCategoryHost, 6, "Sent %d", size);
    }
    _framesWritten.fetch_add(whole);
    if (static_cast<size_t>(n) != bytes) {
      // Cut short on the wire: the device can no longer follow the stream.
      TQLOG(kTQLogCategoryHost, endCause().end == TQHostLinkEnd::ShutDown ? 7 : 3, "Too much data");
      _setEnd(TQHostLinkEnd::WriteCut, 0);
      _sendFailed();
      return next + whole;
    }
    next += count;
    _sent(bytes);
  }
  return next;
}

void TQHostLink::_sent(size_t bytes) {
  bool room = false;
  {
    MutexLock lock(_sendMutex);
    const size_t queued = _queuedBytes.load() - bytes;
    _queuedBytes.store(queued);
    if (queued == 0 && _writtenWaiting) _senderEndedWake.signalAll();
    if (_heldBack && queued <= _sendBound.load() / 2) {
      _heldBack = false;
      room = true;
    }
  }
  if (room) _mainLoop->post([self = shared_from_this()] { self->_roomToSend(); });
}

void TQHostLink::_roomToSend() {
  if (_shutdown.load() || _sendStopped.load()) return;  // the owner hears linkDidCancel instead
  {
    // Over the bound again since (the owner went on sending): a later call
    // follows once that has drained.
    MutexLock lock(_sendMutex);
    if (_heldBack || _overBound) return;
  }
  auto [delegate, flags] = delegateAndFlags();
  if (delegate && flags.respondsToRoomToSend) delegate->linkHasRoomToSend(shared_from_this());
}

void TQHostLink::_sendFailed() {
  // Frames still queued are dropped as this thread ends. The device may
  // have written its last messages just before it went away; they wait in
  // the connection, and ending the connection leaves them readable. The
  // receive thread reads them, then meets the end and closes the link, so
  // the delegate gets every one of them before linkDidCancel.
  _sendStopped.store(true);  // read by the send loop that called this
  _invalidateConnection();
  _mainLoop->post([self = shared_from_this()] { self->_receiveUntilTheEnd(); });
}

void TQHostLink::_receiveUntilTheEnd() {
  // The owner normally starts receiving right after its first messages; if
  // it has not, the link starts it, so that it is the receive side that
  // closes the link, once. (Only init() makes links that send, and it
  // makes both threads.)
  if (!_recvThread->started()) startReceiving();
}

// ---- Receiving ----

void TQHostLink::startReceiving() {
  _mainLoop->assertInLoopThread("TQHostLink::startReceiving");
  TQLOG(kTQLogCategoryHost, 6, "Receiving...");
  if (_recvThread->started()) return;  // receiving starts once
  if (!_recvThread->start()) {
    const int error = errno;
    const std::string reason = std::error_code(error, std::generic_category()).message();
    _setEnd(TQHostLinkEnd::ThreadFailed, error);
    TQLOG(kTQLogCategoryHost, 3, "Can't start the receive thread: %s", reason);
    _closeConnection();
  }
}

void TQHostLink::setReceiveBound(size_t bytes) {
  _changeReceiveConditions([this, bytes] { _receiveBound.store(bytes); });
}

void TQHostLink::holdReceiving(bool hold) {
  _mainLoop->assertInLoopThread("TQHostLink::holdReceiving");
  _changeReceiveConditions([this, hold]() TQ_REQUIRES(_recvMutex) { _receiveHeld = hold; });
}

bool TQHostLink::receivingHeld() const {
  MutexLock lock(_recvMutex);
  return _receiveHeld;
}

size_t TQHostLink::undeliveredBytes() const {
  MutexLock lock(_recvMutex);
  return _undeliveredBytes;
}

void TQHostLink::_changeReceiveConditions(const std::function<void()>& change) {
  bool wake = false;
  {
    MutexLock lock(_recvMutex);
    change();
    // Only a sleeping receive thread that may now read is woken.
    wake = _receiverWaiting &&
           (_invalidated || (!_receiveHeld && _undeliveredBytes < _receiveBound.load()));
  }
  if (wake) _recvWake.signal();
}

void TQHostLink::_waitForRoomToReceive(TQHostLinkFrameReader& frames) {
  MutexLock lock(_recvMutex);
  const auto mayRead = [this]() TQ_REQUIRES(_recvMutex) {
    return _invalidated || _shutdown.load() ||
           (!_receiveHeld && _undeliveredBytes < _receiveBound.load());
  };
  if (mayRead()) return;
  _receiverWaiting = true;
  if (frames.keepingBodies()) {
    // Held past the patience (a parent that stopped reading, say): the
    // buffer kept for the next large body is given back meanwhile.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kFrameBodyKeepPatienceMs);
    while (!mayRead() && _recvWake.waitUntil(_recvMutex, deadline)) {
    }
    if (!mayRead()) frames.releaseBodies();
  }
  while (!mayRead()) _recvWake.wait(_recvMutex);
  _receiverWaiting = false;
}

void TQHostLink::_recv() {
  if (_shutdown.load()) return;
  const std::shared_ptr<TQHostLink> self = shared_from_this();
  // The receive area grows while more is waiting after each full read, and
  // goes back to its smallest once the stream pauses (asked only after a
  // full read or while the area is larger: one poll for a read of many
  // frames), so that an idle link keeps no large one. A connection that
  // cannot tell keeps the smallest area.
  std::function<bool()> waiting;
  if (_io.waiting) waiting = [this] { return _io.waiting(_service, 0); };
  TQHostLinkFrameReader frames(kMaxFrameBody, TQHostLinkFrameReader::kLargestReceiveArea,
                               std::move(waiting));
  // The messages that one read completes go to the main thread as one
  // task, made in one batch, their bodies where the read left them.
  TQMessageBatch batch;
  size_t batchBytes = 0;
  std::vector<size_t> undecodable;  // the sizes of the frames that were no message
  std::vector<size_t> refused;      // the sizes of the messages whose reading ran out of memory
  const TQHostLinkFrameReader::FrameHandler collect = [&](std::span<const uint8_t> body) {
    try {
      if (!batch.read(TQMessageBody::view(frames.bodyOwner(), body)))
        undecodable.push_back(body.size());
      batchBytes += 4 + body.size();
    } catch (const std::bad_alloc&) {
      // This one message is refused, as one whose body cannot be held; the
      // stream goes on behind it.
      refused.push_back(body.size());
    }
  };
  for (;;) {
    _waitForRoomToReceive(frames);
    // A stream of large frames that pauses gives back the buffer kept for
    // the next large body.
    if (frames.keepingBodies() && !_io.waiting(_service, kFrameBodyKeepPatienceMs))
      frames.releaseBodies();
    const size_t capacity = frames.readCapacity();
    const ssize_t n = _io.receive(_service, frames.readArea(), capacity);
    const int readError = errno;
    TQLOG(kTQLogCategoryHost, 6, "Received data: %d bytes read%@", n, n <= 0 ? ", closing" : "");
    if (n <= 0) {
      _setEnd(n == 0 ? TQHostLinkEnd::DeviceClosed : TQHostLinkEnd::ReadFailed,
              n == 0 ? 0 : readError);
      _closeConnection();
      return;
    }
    const TQHostLinkFrameReader::Result result = frames.consume(static_cast<size_t>(n), collect);
    for (const uint32_t size : frames.takeRefused()) refused.push_back(size);
    for (const size_t size : refused) {
      TQLOG(kTQLogCategoryHost, 3,
            "A message of %lu bytes from the device cannot be held: out of memory; refused", size);
    }
    if (!batch.empty() || !refused.empty()) {
      {
        MutexLock lock(_recvMutex);
        _undeliveredBytes += batchBytes;
      }
      // The refusals go with the read's messages, ahead of them. A read that
      // took what was there (less than the area holds) is run here, for the
      // main thread, when it sleeps with nothing queued: the messages then
      // reach the delegate, and the parent, without a wake-up. A read that
      // filled the area has more behind it: posted, so that this thread
      // reads on while the main thread relays.
      RunLoop::Task deliver = [self, messages = batch.finish(), batchBytes,
                               undecodable = std::move(undecodable), refused = std::move(refused)] {
        self->_messagesReceived(messages, batchBytes, undecodable, refused);
      };
      if (static_cast<size_t>(n) < capacity) {
        _mainLoop->runHereOrPost(std::move(deliver));
      } else {
        _mainLoop->post(std::move(deliver));
      }
      undecodable.clear();
      refused.clear();
      batchBytes = 0;
    }
    if (result == TQHostLinkFrameReader::Result::Oversize) {
      // Four bytes must not make the host reserve gigabytes; and the rest of
      // the stream cannot be cut into frames any more.
      TQLOG(kTQLogCategoryHost, 3, "Frame of %u bytes announced, more than %u allowed; closing",
            frames.refusedLength(), kMaxFrameBody);
      _setEnd(TQHostLinkEnd::LyingLength, 0);
      _closeConnection();
      return;
    }
    if (frames.carryCount() > 0)
      TQLOG(kTQLogCategoryHost, 7, "Partial length read! keeping %lu bytes for next time",
            frames.carryCount());
    if (_shutdown.load()) return;
  }
}

void TQHostLink::_messagesReceived(const std::vector<std::shared_ptr<TQMessage>>& messages,
                                   size_t bytes, const std::vector<size_t>& undecodable,
                                   const std::vector<size_t>& refused) {
  // The delegate is looked up once for the read, and again only after a
  // delegate call has changed it (_delivering). A delivery inside another
  // (a delegate that runs the loop) gives the outer one its own back.
  Delivering outer = std::move(_delivering);
  _delivering = {};
  _delivering.self = shared_from_this();
  _delivering.seen = _delegateChanges.load(std::memory_order_relaxed);
  std::tie(_delivering.delegate, _delivering.flags) = delegateAndFlags();
  for (const size_t size : refused)
    if (_deliveringTo()) _delivering.delegate->linkDidRefuseMessage(_delivering.self, size);
  size_t nextUndecodable = 0;
  for (const auto& message : messages) {
    size_t undecodableSize = 0;
    if (!message && nextUndecodable < undecodable.size())
      undecodableSize = undecodable[nextUndecodable++];
    _messageReceived(message, undecodableSize);
  }
  _delivering = std::move(outer);
  _changeReceiveConditions([this, bytes]() TQ_REQUIRES(_recvMutex) { _undeliveredBytes -= bytes; });
}

bool TQHostLink::_deliveringTo() {
  const uint64_t now = _delegateChanges.load(std::memory_order_relaxed);
  if (now != _delivering.seen) {
    _delivering.seen = now;
    std::tie(_delivering.delegate, _delivering.flags) = delegateAndFlags();
  }
  return _delivering.delegate && _delivering.flags.respondsToReceive;
}

void TQHostLink::_messageReceived(const std::shared_ptr<TQMessage>& message,
                                  size_t undecodableSize) {
  // The delegate as it is now: one cleared since the post gets nothing.
  if (_deliveringTo())
    _delivering.delegate->linkDidReceiveMessage(_delivering.self, message,
                                                message ? 0 : undecodableSize);
}

void TQHostLink::_closeConnection() {
  _shutdown.store(true);
  _invalidateConnection();
  {
    // Under the lock, so that a sender between its test of the flags and
    // its wait cannot miss the wake.
    MutexLock lock(_sendMutex);
    _sendWake.signal();
  }
  auto [delegate, flags] = delegateAndFlags();
  if (!delegate || !flags.respondsToCancel) return;
  // The end goes out with what the link wrote, final: the send thread ends
  // promptly now that the connection has ended, and it is waited for here,
  // on the closing thread, rather than by the owner on the main thread.
  _waitForTheSender(kTQHostLinkSettlePatience);
  // Holds the delegate and the link until it has run, so a delegate
  // cleared meanwhile still hears of it. The counts are read on the main
  // thread, where the frames taken are counted (none more, now that the
  // link is closed).
  _mainLoop->post([delegate = std::move(delegate), self = shared_from_this()] {
    TQHostLinkEnding ending{self->endCause(), self->sendCounts(), {}};
    {
      MutexLock lock(self->_sendMutex);
      ending.unwritten = self->_unwrittenIds();
    }
    delegate->linkDidCancel(self, ending);
  });
}

std::vector<uint64_t> TQHostLink::_unwrittenIds() const {
  // In the order handed over: what a stopped sender left, the batch it
  // writes, what waits for it, and what this thread has not handed over.
  // The frames written whole come first among them; the last ones, as many
  // as the counts leave unwritten, are the frames not written.
  std::vector<uint64_t> ids;
  for (const std::vector<Frame>* frames : {&_unwritten, &_sending, &_sendQueue, &_outbox})
    for (const Frame& frame : *frames) ids.push_back(frame.id);
  const uint64_t accepted = _framesAccepted;
  const uint64_t written = _framesWritten.load();
  const uint64_t unwritten = accepted > written ? accepted - written : 0;
  if (ids.size() > unwritten)
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(unwritten));
  return ids;
}

void TQHostLink::_waitForTheSender(std::chrono::milliseconds patience) {
  if (!_sendStarted.load()) return;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  MutexLock lock(_sendMutex);
  while (!_senderEnded)
    if (!_senderEndedWake.waitUntil(_sendMutex, deadline)) break;
}

// ---- How the link ended ----

const char* TQHostLinkEndName(TQHostLinkEnd end) {
  switch (end) {
    case TQHostLinkEnd::None: return "open";
    case TQHostLinkEnd::DeviceClosed: return "device closed";
    case TQHostLinkEnd::ReadFailed: return "read failed";
    case TQHostLinkEnd::WriteFailed: return "write failed";
    case TQHostLinkEnd::WriteCut: return "write cut short";
    case TQHostLinkEnd::LyingLength: return "lying length";
    case TQHostLinkEnd::ShutDown: return "shut down";
    case TQHostLinkEnd::ThreadFailed: return "thread failed";
  }
  return "unknown";
}

void TQHostLink::_setEnd(TQHostLinkEnd end, int error) {
  uint64_t none = 0;
  const uint64_t packed =
      (uint64_t{static_cast<uint8_t>(end)} << 32) | static_cast<uint32_t>(error);
  _end.compare_exchange_strong(none, packed);
}

TQHostLinkEndCause TQHostLink::endCause() const {
  const uint64_t packed = _end.load();
  return {static_cast<TQHostLinkEnd>(packed >> 32),
          static_cast<int>(static_cast<uint32_t>(packed))};
}
