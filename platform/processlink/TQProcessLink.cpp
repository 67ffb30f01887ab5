// Child side of the parent link: the pipe handling of TQProcessLinkRunChild,
// the hold on its reading and the senders that the host calls from its main
// thread.

#include "platform/processlink/TQProcessLink.h"

#include <fcntl.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "platform/processlink/ChildPipes.h"
#include "platform/processlink/ParentLifeline.h"
#include "platform/processlink/ProcessLinkDiagnostics.h"
#include "platform/processlink/ProcessLinkReader.h"
#include "platform/processlink/ProcessLinkWriter.h"
#include "platform/runtime/Mutex.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/ThreadOwned.h"
#include "platform/wire/FrameIO.h"

namespace {

enum class LinkState { Idle, Opening, Open };
// How the latest link went, for TQProcessLinkWaitUntilOpen.
enum class LinkOutcome { Pending, Opened, EndedUnopened };

// The process's one link, shared by the thread in TQProcessLinkRunChild and
// every sender. Never destroyed: senders may still run while the process exits.
struct LinkShared {
  Mutex mutex;
  CondVar changed;
  LinkState state TQ_GUARDED_BY(mutex) = LinkState::Idle;
  std::shared_ptr<ProcessLinkWriter> channel TQ_GUARDED_BY(mutex);  // set while Open
  std::shared_ptr<ProcessLinkWriter> last
      TQ_GUARDED_BY(mutex);  // the latest link's writer, for flushes
  ProcessLinkReadHold hold;  // the host's hold on reading, any thread
  LinkOutcome outcome TQ_GUARDED_BY(mutex) = LinkOutcome::Pending;
  // Raised (under the mutex) at every change of state or channel, so that
  // a sender that has seen the open channel once goes on with its own copy
  // until it changes, without the lock or a count on the writer for each
  // frame (the writer's count lies beside what its thread keeps writing).
  std::atomic<uint64_t> generation{0};
  // What was sent while the link opened its pipes, in order, for the
  // writer once W is open; dropped when the link ends before. A send never
  // waits for the opens: it answers above the bound once `pending` weighs
  // the link's send bound, and the room callback follows once W is open
  // and the writer has room.
  std::vector<ProcessLinkWriter::Frame> pending TQ_GUARDED_BY(mutex);
  size_t pendingBytes TQ_GUARDED_BY(mutex) = 0;
  bool pendingAbove TQ_GUARDED_BY(mutex) = false;  // a send answered above the bound
  size_t pendingBound TQ_GUARDED_BY(mutex) = kTQProcessLinkDefaultSendBound;
  TQProcessLinkRoomCallback room TQ_GUARDED_BY(mutex) = nullptr;
  void* roomContext TQ_GUARDED_BY(mutex) = nullptr;
};

LinkShared& sharedLink() {
  static LinkShared* const shared = new LinkShared;
  return *shared;
}

void setState(LinkState state, std::shared_ptr<ProcessLinkWriter> channel) {
  LinkShared& shared = sharedLink();
  TQProcessLinkRoomCallback room = nullptr;
  void* roomContext = nullptr;
  size_t dropped = 0;
  {
    MutexLock hold(shared.mutex);
    if (state == LinkState::Open && channel) {
      // Before any later send can reach the writer: what waited goes first.
      const int last = channel->takeAll(shared.pending, false);
      // A sender told to slow down hears of room, unless the writer, now
      // above its bound itself, tells it later.
      if (shared.pendingAbove && last != kTQProcessLinkSentAboveBound) {
        room = shared.room;
        roomContext = shared.roomContext;
      }
    } else if (state == LinkState::Idle) {
      dropped = shared.pending.size();
    }
    if (state != LinkState::Opening) {
      shared.pending.clear();
      shared.pendingBytes = 0;
      shared.pendingAbove = false;
    }
    shared.state = state;
    if (channel) shared.last = channel;
    shared.channel = std::move(channel);
    shared.generation.fetch_add(1, std::memory_order_release);
    if (state == LinkState::Open) shared.outcome = LinkOutcome::Opened;
    if (state == LinkState::Idle && shared.outcome == LinkOutcome::Pending)
      shared.outcome = LinkOutcome::EndedUnopened;
  }
  shared.changed.signalAll();
  if (dropped > 0)
    processLinkDiagnoseWithoutWaiting(
        "the link ended before the write pipe was open; %zu messages for the parent were dropped",
        dropped);
  if (room != nullptr) room(roomContext);
}

// One call of the host's message callback per dictionary of a batch.
struct PerMessage {
  TQProcessLinkMessageCallback callback;
  void* context;
};

void deliverEach(std::vector<Plist>& messages, void* context) {
  const auto* each = static_cast<const PerMessage*>(context);
  for (const Plist& message : messages) each->callback(message, each->context);
}

// TQProcessLinkRunChildWithOptions runs the pipe handling of
// TQProcessLinkRunChild with this callback and its options as the context;
// it is never called: the open link recognises it and takes the options.
int32_t withOptions(const Plist&, void*) { return 0; }

// The link once both pipes are open: the writer thread on `writeFd`, the
// reader on `readFd` until the parent's stream ends. Does not wait for the
// writer, which closes `writeFd` when it has written or lost what it took.
// The room of each FIFO, asked for once both are open: a 64 KiB pipe makes
// both ends wake at every 64 KiB, where a reader of 256 KiB blocks and a
// writer of 1 MiB calls could move more at once. A system that refuses
// keeps the room it gave (the pipes work the same, only in smaller steps).
constexpr int kPipeRoom = 1 << 20;

void widenPipe(int fd) { (void)fcntl(fd, F_SETPIPE_SZ, kPipeRoom); }

int runOpenLink(int readFd, int writeFd, TQProcessLinkMessageCallback callback, void* context) {
  widenPipe(readFd);
  widenPipe(writeFd);
  PerMessage each{callback, context};
  TQProcessLinkChildOptions options;
  if (callback == &withOptions) {
    options = *static_cast<const TQProcessLinkChildOptions*>(context);
  } else {
    options.batch = &deliverEach;
    options.context = &each;
  }
  // A parent that takes nothing more on W has ended the link as much as
  // one that closes R: the reader ends as at the end of R.
  sharedLink().hold.resetEnd();
  std::shared_ptr<ProcessLinkWriter> writer =
      ProcessLinkWriter::start(writeFd, options.sendBound, options.room, options.context,
                               [] { sharedLink().hold.endLink(); });
  if (!writer) {
    close(readFd);
    setState(LinkState::Idle, nullptr);
    return kTQProcessLinkOpenFailed;
  }
  setState(LinkState::Open, writer);
  if (options.opened) options.opened(options.context);
  sharedLink().hold.watchLifeline(parentLifeline());
  const int result = processLinkReadFrames(readFd, options, &sharedLink().hold);
  close(readFd);
  setState(LinkState::Idle, nullptr);
  writer->end();
  return result;
}

// What one thread knows of the link for its sends: the open channel as it
// saw it last, and when, and the frames that the task it is running has
// sent so far, which go to that channel in one hand-over at the task's end
// (one write for all of them when the pipe takes them at once).
// Each thread's (not thread_local objects: see ThreadOwned.h).
struct Seen {
  std::shared_ptr<ProcessLinkWriter> channel;
  uint64_t generation = ~uint64_t{0};
  std::vector<ProcessLinkWriter::Frame> gathered;
  std::shared_ptr<ProcessLinkWriter> gatheredFor;  // the channel `gathered` goes to
  size_t gatheredBytes = 0;
  bool gatheredAbove = false;  // a gathered send answered above the bound
  int handOverDepth = 0;       // the task depth whose end hands over; 0 none
};

Seen& seenByThisThread() {
  static ThreadOwned<Seen> seenByThread;
  return seenByThread.get();
}

// Hands the calling thread's gathered frames to their channel, in order.
int handOverGathered(Seen& seen) {
  if (seen.gathered.empty()) return kTQProcessLinkSent;
  const size_t count = seen.gathered.size();
  const int taken = seen.gatheredFor->takeAll(seen.gathered, seen.gatheredAbove);
  seen.gathered.clear();
  seen.gatheredFor.reset();
  seen.gatheredBytes = 0;
  seen.gatheredAbove = false;
  // The link ended between the sends and the end of their task.
  if (taken == kTQProcessLinkNotConnected) {
    processLinkDiagnose("no parent link is open; %zu messages for the parent were dropped", count);
  }
  return taken;
}

// Keeps `frame` for the hand-over at the end of the task the calling thread
// runs, and answers as the writer would have.
int gatherFrame(Seen& seen, int depth, ProcessLinkWriter::Frame frame) {
  ProcessLinkWriter& channel = *seen.channel;
  const size_t bytes = frame.bytes();
  seen.gathered.push_back(std::move(frame));  // first: a failed push changes nothing
  if (!seen.gatheredFor) seen.gatheredFor = seen.channel;
  seen.gatheredBytes += bytes;
  const bool above = channel.waitingHint() + seen.gatheredBytes >= channel.bound();
  if (above) seen.gatheredAbove = true;
  // A task run inside another hands over at its own end, so that nothing
  // waits for the outer one; a task that runs the loop again (to wait for
  // a device) hands over before it waits.
  if (depth != seen.handOverDepth) {
    if (RunLoop::atEndOfTaskOrInnerRun([depth] {
          Seen& mine = seenByThisThread();
          if (mine.handOverDepth == depth) mine.handOverDepth = 0;
          handOverGathered(mine);
        })) {
      seen.handOverDepth = depth;
    } else {
      return handOverGathered(seen);
    }
  }
  return above ? kTQProcessLinkSentAboveBound : kTQProcessLinkSent;
}

// Hands a whole frame to the open link's writer, or keeps it for a link that
// is still opening. Inside a run loop's task, the frames are gathered and
// handed over together when the task returns.
int queueFrame(ProcessLinkWriter::Frame frame) {
  Seen& seen = seenByThisThread();
  LinkShared& shared = sharedLink();
  if (seen.channel && shared.generation.load(std::memory_order_acquire) == seen.generation) {
    const int depth = RunLoop::taskDepth();
    if (depth > 0 && !seen.channel->refusesFrames() &&
        (!seen.gatheredFor || seen.gatheredFor == seen.channel))
      return gatherFrame(seen, depth, std::move(frame));
    handOverGathered(seen);
    const int taken = seen.channel->take(std::move(frame));
    if (taken != kTQProcessLinkNotConnected) return taken;
  }
  // What this thread gathered for a channel seen before goes first.
  handOverGathered(seen);
  std::shared_ptr<ProcessLinkWriter> channel;
  {
    MutexLock hold(shared.mutex);
    // A link still opening keeps the frame for W, without a wait: the
    // sender (the host's main thread) must never block on the parent.
    if (shared.state == LinkState::Opening) {
      shared.pendingBytes += frame.bytes();
      shared.pending.push_back(std::move(frame));
      if (shared.pendingBytes < shared.pendingBound) return kTQProcessLinkSent;
      shared.pendingAbove = true;
      return kTQProcessLinkSentAboveBound;
    }
    channel = shared.channel;
    seen.channel = shared.state == LinkState::Open ? channel : nullptr;
    seen.generation = shared.generation.load(std::memory_order_relaxed);
  }
  const int depth = RunLoop::taskDepth();
  if (seen.channel && depth > 0 && !seen.channel->refusesFrames())
    return gatherFrame(seen, depth, std::move(frame));
  const int taken = channel ? channel->take(std::move(frame)) : kTQProcessLinkNotConnected;
  // A link that ended while this send looked for it counts as none.
  if (taken == kTQProcessLinkNotConnected) {
    processLinkDiagnose("no parent link is open; a message for the parent was dropped");
  }
  return taken;
}

// True when a body of `size` bytes may be sent; else false with a diagnostic.
bool fitsTheFrameLimit(size_t size) {
  if (size <= kMaxFrameBody) return true;
  processLinkDiagnose(
      "a message for the parent takes %zu bytes, above the frame limit of %u; "
      "dropped",
      size, kMaxFrameBody);
  return false;
}

}  // namespace

int TQProcessLinkRunChild(const char* readPipe, const char* writePipe,
                          TQProcessLinkMessageCallback callback, void* context) {
  LinkShared& shared = sharedLink();
  {
    MutexLock hold(shared.mutex);
    if (shared.state != LinkState::Idle) {
      processLinkDiagnoseWithoutWaiting("a parent link is already running in this process");
      return kTQProcessLinkBusy;
    }
    shared.state = LinkState::Opening;
    shared.outcome = LinkOutcome::Pending;
    // The bound and room call of what is sent before W is open.
    const auto* options =
        callback == &withOptions ? static_cast<const TQProcessLinkChildOptions*>(context) : nullptr;
    shared.pendingBound = options ? options->sendBound : kTQProcessLinkDefaultSendBound;
    shared.room = options ? options->room : nullptr;
    shared.roomContext = options ? options->context : nullptr;
  }
  const char* missing = readPipe == nullptr ? "read" : writePipe == nullptr ? "write" : nullptr;
  if (callback == nullptr || missing != nullptr) {
    if (callback == nullptr) {
      processLinkDiagnoseWithoutWaiting("no message callback given; the link ends");
    } else {
      processLinkDiagnoseWithoutWaiting("no %s pipe given; the link ends", missing);
    }
    setState(LinkState::Idle, nullptr);
    return kTQProcessLinkOpenFailed;
  }
  int readFd = -1;
  int writeFd = -1;
  switch (openChildPipes(readPipe, writePipe, readFd, writeFd)) {
    case ChildPipesOpened::Open: break;
    case ChildPipesOpened::Failed:
      setState(LinkState::Idle, nullptr);
      return kTQProcessLinkOpenFailed;
    case ChildPipesOpened::ParentGone:
      setState(LinkState::Idle, nullptr);
      return kTQProcessLinkParentGone;
  }
  return runOpenLink(readFd, writeFd, callback, context);
}

int TQProcessLinkRunChildWithOptions(const char* readPipe, const char* writePipe,
                                     const TQProcessLinkChildOptions& options) {
  if (options.batch == nullptr && options.frame == nullptr) {
    processLinkDiagnoseWithoutWaiting("no message callback given; the link ends");
    return kTQProcessLinkOpenFailed;
  }
  TQProcessLinkChildOptions copied = options;
  return TQProcessLinkRunChild(readPipe, writePipe, &withOptions, &copied);
}

void TQProcessLinkHoldReading(bool hold) { sharedLink().hold.set(hold); }

bool TQProcessLinkWaitUntilOpen() {
  LinkShared& shared = sharedLink();
  MutexLock hold(shared.mutex);
  while (shared.outcome == LinkOutcome::Pending) shared.changed.wait(shared.mutex);
  return shared.outcome == LinkOutcome::Opened;
}

int TQProcessLinkSendMessageToParent(const Plist& dictionary) {
  if (!dictionary || !dictionary->is(PlistType::Dictionary)) {
    processLinkDiagnose("a message for the parent is not a dictionary; dropped");
    return kTQProcessLinkInvalid;
  }
  auto body = std::make_shared<std::vector<uint8_t>>();
  if (!writeBinaryPlist(dictionary, *body)) {
    processLinkDiagnose("a message for the parent cannot be encoded as a property list; dropped");
    return kTQProcessLinkInvalid;
  }
  const size_t size = body->size();
  if (!fitsTheFrameLimit(size)) return kTQProcessLinkTooLarge;
  const uint8_t* first = body->data();
  return queueFrame(
      ProcessLinkWriter::frameOf(std::shared_ptr<const uint8_t[]>(std::move(body), first), size));
}

int TQProcessLinkSendBodyToParent(std::span<const uint8_t> body) {
  if (!fitsTheFrameLimit(body.size())) return kTQProcessLinkTooLarge;
  std::shared_ptr<uint8_t[]> copy = std::make_shared_for_overwrite<uint8_t[]>(body.size());
  if (!body.empty()) std::memcpy(copy.get(), body.data(), body.size());
  return queueFrame(ProcessLinkWriter::frameOf(std::move(copy), body.size()));
}

int TQProcessLinkSendSharedBodyToParent(std::shared_ptr<const uint8_t[]> body, size_t size) {
  if (!fitsTheFrameLimit(size)) return kTQProcessLinkTooLarge;
  return queueFrame(ProcessLinkWriter::frameOf(std::move(body), size));
}

int TQProcessLinkFlushToParent() {
  // What the calling thread's task sent so far counts as taken before.
  handOverGathered(seenByThisThread());
  std::shared_ptr<ProcessLinkWriter> last;
  {
    LinkShared& shared = sharedLink();
    MutexLock hold(shared.mutex);
    last = shared.last;
  }
  return last ? last->flush() : kTQProcessLinkNotConnected;
}
