// The device link: TQH's one connection to the sync service on the device.
// It waits for the device with the wanted identifier to attach (cable
// preferred over Wi-Fi), starts the sync service on it, and then carries
// messages both ways as frames (a 4-byte little-endian body length, then the
// message's binary property list) on a send thread and a receive thread of
// its own.
//
// Hand-overs between the threads go by batches, not by messages: the frames
// of all the sendMessage calls of one main-thread task reach the send
// thread at once, at the end of that task, and the send thread writes all
// it holds with as few calls as it can; the messages that one read
// completes reach the main thread as one posted task, where the delegate
// still hears of each, in order.
//
// It is the system's TQHostDeviceLink (link/TQHostDeviceLink.h), the
// interface its owner holds it through, and tells that interface's
// delegate what happens. Owned by its user (in tqh, the host controller).
// init, connectToDevice, setDelegate,
// sendMessage, setSendBound, startReceiving, holdReceiving and shutdown run
// on the link's main thread: the thread that called init, whose run loop
// receives every delegate call (in tqh, the process's main thread); called
// on another thread they abort with one line naming the operation. A link
// lives while anything holds it: its owner, the device-notification
// subscription during connectToDevice, each of its running threads and
// each task posted for it; it is destroyed on whichever thread lets go last.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/TQDeviceSearch.h"
#include "link/TQHostDeviceLink.h"
#include "message/TQMessage.h"
#include "platform/kestrane/Kestrane.h"
#include "platform/runtime/Mutex.h"
#include "trace/TQHostObserver.h"

class RunLoop;
class Thread;
class TQHostLinkFrameReader;
class TQMessage;

// The device-access library's attach/detach callback for a link's
// subscription; `context` is the link. Runs on the subscribing thread.
void _KNDeviceNotification(KNDeviceNotificationRecord* record, void* context);

class TQHostLink : public TQHostDeviceLink, public std::enable_shared_from_this<TQHostLink> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // How the link reads, writes and ends its service connection: the
  // device-access library's KNDServiceConnectionSendParts,
  // KNDServiceConnectionReceive and KNDServiceConnectionInvalidate, unless a
  // test puts others in. Same results as those: bytes moved, 0 or less when
  // the connection ended or failed (errno tells why); a send may use up its
  // parts. After invalidate, a read still hands out what had arrived and
  // then gives 0.
  struct ConnectionIO {
    std::function<ssize_t(const std::shared_ptr<_KNDServiceConnection>&, iovec*, size_t)> send;
    std::function<ssize_t(const std::shared_ptr<_KNDServiceConnection>&, void*, size_t)> receive;
    std::function<void(const std::shared_ptr<_KNDServiceConnection>&)> invalidate;
    // What the connection takes at once without waiting, from the start of
    // the parts (KNDServiceConnectionSendPartsNow): bytes written, 0 for
    // none now. Empty: every frame goes through the send thread.
    std::function<ssize_t(const std::shared_ptr<_KNDServiceConnection>&, const iovec*, size_t)>
        sendNow;
    // Waits up to a patience in milliseconds (0: not at all) for something
    // a receive would find at once: false when the patience ran out
    // (KNDServiceConnectionWaitForInput). Empty: the receive area keeps its
    // smallest size and a large body's buffer is not kept for the next
    // (see TQHostLinkFrameReader).
    std::function<bool(const std::shared_ptr<_KNDServiceConnection>&, int)> waiting = nullptr;
  };

  // A new link: both threads prepared, neither started; no device, no
  // service connection. The caller owns the one reference.
  static std::shared_ptr<TQHostLink> init();

  // Whom the link tells what its device search and its service start come
  // across (attachments, service steps), borrowed: it must outlive the
  // link. None by default. REQUIRES: before connectToDevice.
  void setDeviceObserver(TQDeviceObserver* observer) { _observer = observer; }

  // For init alone (make_shared needs it public).
  explicit TQHostLink(Passkey);
  ~TQHostLink() override;  // "TQHostLink dealloc"; releases what is set
  TQHostLink(const TQHostLink&) = delete;
  TQHostLink& operator=(const TQHostLink&) = delete;

  // Stores the delegate without owning it, together with the operations it
  // implements; an empty pointer clears both. The delegate and its flags
  // change together, so a reader on any thread sees a matching pair.
  void setDelegate(std::weak_ptr<TQHostDeviceLinkDelegate> delegate) override
      TQ_EXCLUDES(_delegateMutex);
  // The delegate (held for the caller, null when unset or gone) and its
  // flags, read as one pair. Any thread.
  std::pair<std::shared_ptr<TQHostDeviceLinkDelegate>, TQHostLinkDelegateFlags> delegateAndFlags()
      const TQ_EXCLUDES(_delegateMutex);

  // Waits, running the calling thread's run loop, until the device named
  // `deviceIdentifier` is attached, then starts the sync service on it.
  // Answers true once the service connection is up. No time limit: it
  // returns early only when the subscription to attach notices fails or ends.
  // REQUIRES: called once, on the link's main thread.
  bool connectToDevice(const std::string& deviceIdentifier);

  // The default of setSendBound: 16 MiB of frames waiting to be written.
  static constexpr size_t kDefaultSendBound = 16u * 1024u * 1024u;
  // The most writes one send call takes: frames, and bytes (a frame above
  // the byte cap goes alone).
  static constexpr size_t kFramesPerSendCall = 512;  // two parts a frame: IOV_MAX on Linux
  static constexpr size_t kBytesPerSendCall = 1u << 20;

  // Frames `message` and hands it to the send thread, which writes frames
  // in the order handed over; the first call starts that thread. Frames
  // made during one main-thread task are handed over together when the
  // task returns (at once when no task is running). Once the link has
  // closed, or a write has failed, the frame is dropped.
  //
  // Backpressure: the answer is false when the frames handed to the link
  // and not yet written, this one included, weigh more than the send bound
  // (setSendBound). The message is queued all the same: nothing is dropped
  // for the bound, and a frame larger than the bound is taken whole. A
  // caller that heard false should stop feeding the link: once the queue
  // has drained to half the bound, the delegate hears linkHasRoomToSend on
  // the main thread (once per episode, and only if the link is not over the
  // bound again by then). A link that closes says nothing more about room:
  // its owner hears linkDidCancel instead (or nothing, when it cleared the
  // delegate). A dropped message, on a closed link, answers true.
  //
  // A failed or short write stops the sending and ends the connection, but
  // the link closes from its receive side: the receive thread (started for
  // it, if nobody has yet) reads what the device had sent before the end,
  // posts those messages, and then tells the delegate, so a device's last
  // words before it went away are not lost.
  bool sendMessage(const std::shared_ptr<TQMessage>& message) override TQ_EXCLUDES(_sendMutex);
  // The send bound in bytes (the default kDefaultSendBound); it applies
  // from the next sendMessage on.
  void setSendBound(size_t bytes) override;
  size_t sendBound() const { return _sendBound.load(); }
  // Bytes of frames handed to sendMessage and not written yet. Any thread.
  size_t queuedSendBytes() const;
  // Waits until the send thread has written every frame handed to it (the
  // frames of a main-thread task are handed over when the task returns),
  // or the link has closed or stopped sending; answers false when
  // `deadline` came first. For the end of the process, which gives the
  // last frames a bounded time. Any thread.
  bool waitUntilWritten(std::chrono::steady_clock::time_point deadline) override
      TQ_EXCLUDES(_sendMutex);
  // Starts the receive thread, which posts each received message to the
  // main thread for the delegate. Called once, after connectToDevice.
  void startReceiving() override;

  // The default of setReceiveBound: 16 MiB of received frames posted to
  // the main thread and not yet delivered to the delegate.
  static constexpr size_t kDefaultReceiveBound = 16u * 1024u * 1024u;
  // Backpressure on receiving: while the frames that the receive thread
  // has posted and the main thread has not yet delivered weigh the receive
  // bound or more, the receive thread reads nothing more. It sleeps until
  // deliveries bring them below the bound, never polling, so the device's
  // writes block once the connection's buffers are full. At least one read
  // always goes through, whatever its size.
  void setReceiveBound(size_t bytes) override TQ_EXCLUDES(_recvMutex);
  size_t receiveBound() const { return _receiveBound.load(); }
  // Holds the receiving back (true) or lets it go on (false): while held
  // the receive thread reads nothing more and sleeps until let go or until
  // the connection is invalidated (shutdown, a failed send), when it reads
  // what had arrived to the end as usual. What was posted before the hold
  // is still delivered. The main thread; the last call wins.
  void holdReceiving(bool hold) override TQ_EXCLUDES(_recvMutex);
  bool receivingHeld() const override TQ_EXCLUDES(_recvMutex);
  // Bytes of frames posted to the main thread and not yet delivered. Any thread.
  size_t undeliveredBytes() const TQ_EXCLUDES(_recvMutex);
  // Invalidates the service connection: the pending read hands out what had
  // arrived and then ends, the link closes, and both threads end. With the delegate cleared first,
  // nobody is told. The sending stops at once (a write under way fails); the frames not written
  // whole are kept for takeUnwritten.
  void shutdown() override TQ_EXCLUDES(_recvMutex);
  // After shutdown: waits at most `patience` for the send thread to end,
  // then hands out the frames taken and not written whole, in order (those
  // of a write that the end cut short included), and keeps none of them.
  // Main thread.
  TQHostLinkUnwritten takeUnwritten(std::chrono::milliseconds patience) override
      TQ_EXCLUDES(_sendMutex);
  // The text form that log lines print for the link.
  std::string description() const override;

  // Why the link ended (None while open). Any thread.
  TQHostLinkEndCause endCause() const;
  // The frames taken and written so far (the main thread's view). Main
  // thread. Once the link has closed itself, linkDidCancel carries them
  // final.
  TQHostLinkSendCounts sendCounts() const override {
    return {_framesAccepted, _framesWritten.load()};
  }
  // The interface type of the kept attachment (0 without one).
  uint32_t interfaceType() const override { return KNDeviceGetInterfaceType(_search.device()); }

  // Read-only views, for tests. Main thread, except isShutdown and
  // sendStarted (any thread).
  const std::shared_ptr<_KNDevice>& device() const { return _search.device(); }
  const std::shared_ptr<_KNDServiceConnection>& serviceConnection() const { return _service; }
  const std::string& deviceIdentifier() const { return _search.identifier(); }
  bool isShutdown() const { return _shutdown.load(); }
  // Whether the link has closed or stopped sending: sendMessage drops what
  // it is given from now on. Any thread.
  bool hasClosed() const override { return _shutdown.load() || _sendStopped.load(); }
  bool sendStarted() const { return _sendStarted.load(); }

  // Replaces the reads and writes of the service connection (empty members
  // keep the library's). REQUIRES: before the first sendMessage and
  // before startReceiving.
  void setConnectionIOForTesting(ConnectionIO io);

 private:
  friend void _KNDeviceNotification(KNDeviceNotificationRecord* record, void* context);

  // Discovery and service start, on the main thread. These, and the
  // transport's _startSending, _recv, _sendData, _messageReceived and
  // _closeConnection, keep the system's names.
  void _loadDeviceForIdentifier(const std::string& deviceIdentifier);
  void _handleAttachedDevice(const std::shared_ptr<_KNDevice>& device);
  void _handleDetachedDevice(const std::shared_ptr<_KNDevice>& device);
  bool _launchAndConnectToService(const std::string& serviceName);

  // Transport.
  // A frame on its way out: its length field, and the message's body,
  // shared with the message rather than copied.
  struct Frame {
    uint8_t head[4];
    TQMessageBody body;
    size_t written =
        0;            // of head and body, by a write from the main thread that the socket cut short
    uint64_t id = 0;  // the message's host number (TQMessage::hostId)
    size_t bytes() const { return 4 + body.size(); }
  };
  // Of the `count` frames from `first`, how many the first `written` of
  // their bytes still to write cover whole.
  static size_t _wholeFrames(const std::vector<Frame>& frames, size_t first, size_t count,
                             size_t written);
  // Puts the parts of `frame` still to write at `parts`; answers how many.
  static size_t _partsOf(Frame& frame, iovec* parts);
  // With the sender idle and nothing queued: writes from the main thread
  // what the connection takes of `frames` at once, and answers how many
  // went out whole (the next one may be cut short: its `written` says
  // where). Main thread, under _sendMutex.
  size_t _writeNow(std::vector<Frame>& frames) TQ_REQUIRES(_sendMutex);
  void _startSending() TQ_EXCLUDES(_sendMutex);  // send thread's entry
  void _recv();                                  // receive thread's entry
  // Main thread, when a task that sent returns: `depth` and the loop of
  // the thread that ran it name the task.
  void _handOverAtEndOfTask(int depth, const RunLoop* by);
  void _handOver() TQ_EXCLUDES(_sendMutex);  // main thread: the outbox to the send thread
  // Send thread: writes `frames`; answers how many it wrote whole (fewer
  // than all once the sending has stopped).
  size_t _sendData(std::vector<Frame>& frames);
  void _sent(size_t bytes) TQ_EXCLUDES(_sendMutex);  // send thread, after each whole send call
  void _roomToSend() TQ_EXCLUDES(_sendMutex);        // main thread, posted by _sent
  // Main thread; `undecodable` holds the sizes of the null messages' frames,
  // in order, and `refused` those of the frames of the same read that could
  // not be held (told first).
  void _messagesReceived(const std::vector<std::shared_ptr<TQMessage>>& messages, size_t bytes,
                         const std::vector<size_t>& undecodable,
                         const std::vector<size_t>& refused);
  // Before each read: sleeps while the receiving is held or the undelivered
  // frames are at the receive bound, until that ends or the connection is
  // invalidated; gives back the buffer that `frames` keeps for a large body
  // once it has slept kFrameBodyKeepPatienceMs. Receive thread.
  void _waitForRoomToReceive(TQHostLinkFrameReader& frames) TQ_EXCLUDES(_recvMutex);
  // Changes the receive thread's conditions under _recvMutex and wakes it
  // when they let it read. Any thread.
  void _changeReceiveConditions(const std::function<void()>& change) TQ_EXCLUDES(_recvMutex);
  // Main thread; `undecodableSize` is the frame's body size when `message` is null.
  void _messageReceived(const std::shared_ptr<TQMessage>& message, size_t undecodableSize);
  // The delegate of the delivery under way, as it is now (looked up again
  // after a change): true when it takes received messages. Main thread.
  bool _deliveringTo();
  // What a delivery of one read's messages holds while it lasts. Main
  // thread only; empty between deliveries.
  struct Delivering {
    std::shared_ptr<TQHostDeviceLink> self;
    std::shared_ptr<TQHostDeviceLinkDelegate> delegate;
    TQHostLinkDelegateFlags flags;
    uint64_t seen = 0;  // _delegateChanges when `delegate` was looked up
  };
  Delivering _delivering;
  void _sendFailed();          // send thread, after a failed or short write
  void _receiveUntilTheEnd();  // main thread, posted by _sendFailed
  void _invalidateConnection() TQ_EXCLUDES(_recvMutex);  // any thread
  // Marks the link closed, ends the connection (a link that closed itself,
  // e.g. on a lying length, must not keep the device's end open while its
  // owner connects again), wakes the send thread and tells the delegate,
  // once that thread has ended (within kTQHostLinkSettlePatience), so that
  // the counts told with the end are final.
  void _closeConnection()
      TQ_EXCLUDES(_sendMutex);  // receive thread, or the main thread when a thread cannot start
  // Waits at most `patience` for a started send thread to end. Any thread
  // but the send thread.
  void _waitForTheSender(std::chrono::milliseconds patience) TQ_EXCLUDES(_sendMutex);
  // The host numbers of the frames taken and not written whole, in order:
  // the last (accepted - written) of those the link holds (TQHostLinkEnding).
  // Main thread, under _sendMutex.
  std::vector<uint64_t> _unwrittenIds() const TQ_REQUIRES(_sendMutex);

  // The system's names, kept as it names them: _service, _sendThread,
  // _recvThread, _shutdown, _sendStarted, and _delegate and _delegateFlags
  // below.
  std::shared_ptr<_KNDServiceConnection> _service;  // set by the service start; released in dealloc
  TQDeviceSearch _search;  // the wanted device and its kept attachment; main thread only
  std::shared_ptr<Thread> _sendThread;  // set by init; entry _startSending
  std::shared_ptr<Thread> _recvThread;  // set by init; entry _recv
  // The receive state (the receive area, the carry, the length and body of
  // the frame in progress) lives in the receive loop, in a
  // TQHostLinkFrameReader that belongs to the receive thread alone.
  std::atomic<bool> _shutdown{false};     // set once by _closeConnection; never cleared
  std::atomic<bool> _sendStopped{false};  // set once by _sendFailed; never cleared
  std::atomic<bool> _sendStarted{false};  // written on the main thread, read by _closeConnection
  std::atomic<uint64_t> _end{0};          // the TQHostLinkEnd and its errno; set once (_setEnd)
  void _setEnd(TQHostLinkEnd end, int error);  // any thread; the first call wins
  uint64_t _framesAccepted = 0;                // main thread only
  std::atomic<uint64_t> _framesWritten{0};     // written by the send thread

  // Frames on their way out. The main thread gathers those of one task in
  // its outbox and hands them over in one go to the send queue, from which
  // the send thread takes everything at once.
  std::vector<Frame> _outbox;  // main thread only
  size_t _outboxBytes = 0;     // main thread only
  int _handOverDepth = 0;      // main thread only: task depth whose end hands over; 0 none
  const RunLoop* _handOverBy = nullptr;  // main thread only: the loop of that task's thread
  bool _overBound = false;               // main thread only: an answer of false not yet handed over
  std::atomic<size_t> _sendBound{kDefaultSendBound};
  mutable Mutex _sendMutex;
  CondVar _sendWake;  // the send thread waits here for frames or the end
  std::vector<Frame> _sendQueue TQ_GUARDED_BY(_sendMutex);
  // The batch the send thread writes: filled and emptied by the send thread
  // under _sendMutex, and written from without it, so that the main thread
  // can name, under the lock, the frames a closing link had not written
  // (their ids, which never change; `written` is the send thread's alone).
  std::vector<Frame> _sending;
  // Bytes handed over and not yet written (the send thread's batch
  // included). Changed under _sendMutex; read without it.
  std::atomic<size_t> _queuedBytes{0};
  bool _senderWaiting TQ_GUARDED_BY(_sendMutex) = false;  // the send thread sleeps for frames
  bool _senderEnded TQ_GUARDED_BY(_sendMutex) = false;    // later hand-overs go to _unwritten
  // Frames taken and not written whole once the sending stopped, in order.
  std::vector<Frame> _unwritten TQ_GUARDED_BY(_sendMutex);
  bool _heldBack TQ_GUARDED_BY(_sendMutex) = false;  // over the bound; room is told when drained
  // The close and takeUnwritten wait here for _senderEnded, waitUntilWritten also
  // for the frames handed over to be written.
  CondVar _senderEndedWake;
  bool _writtenWaiting TQ_GUARDED_BY(_sendMutex) = false;  // waitUntilWritten waits

  // The receive thread's backpressure: what it posted and the main thread
  // has not delivered, and the owner's hold.
  mutable Mutex _recvMutex;
  CondVar _recvWake;  // the receive thread waits here to read again
  size_t _undeliveredBytes TQ_GUARDED_BY(_recvMutex) = 0;
  bool _receiveHeld TQ_GUARDED_BY(_recvMutex) = false;
  bool _receiverWaiting TQ_GUARDED_BY(_recvMutex) = false;  // the receive thread sleeps for room
  bool _invalidated TQ_GUARDED_BY(_recvMutex) = false;  // the connection was ended; read to its end
  std::atomic<size_t> _receiveBound{kDefaultReceiveBound};

  mutable Mutex _delegateMutex;
  std::weak_ptr<TQHostDeviceLinkDelegate> _delegate TQ_GUARDED_BY(_delegateMutex);  // not owned
  TQHostLinkDelegateFlags _delegateFlags TQ_GUARDED_BY(_delegateMutex);
  // Raised by each setDelegate, so that a delivery of many messages looks
  // the delegate up again only when it has changed.
  std::atomic<uint64_t> _delegateChanges{0};

  // The run loop of the thread that made the link: where received messages
  // and linkDidCancel go.
  const std::shared_ptr<RunLoop> _mainLoop;
  // The subscription's hold on the link, from just before subscribing until
  // the notifications-stopped record. Once it is gone no attach notice can
  // come any more, so the wait for the device ends. Main thread only.
  std::shared_ptr<TQHostLink> _subscriptionHold;
  ConnectionIO _io;                       // set before the link's threads start; read by them
  TQDeviceObserver* _observer = nullptr;  // borrowed; see setDeviceObserver
};
