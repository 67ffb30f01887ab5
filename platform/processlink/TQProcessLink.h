// The parent link: two named pipes between the desktop parent and this
// process, carrying message dictionaries as frames (a 4-byte little-endian
// body length, then a binary property list whose top object is a
// dictionary). Frames above kMaxFrameBody (platform/wire/FrameIO.h) are
// refused both ways. The file R carries frames from the parent to the child,
// W from the child to the parent.
//
// Child side: the process that the parent started runs the link with
// TQProcessLinkRunChild (a callback per message) or
// TQProcessLinkRunChildWithOptions (a callback per batch, a bound on what
// waits for the parent) on a thread of its own, and sends with
// TQProcessLinkSendMessageToParent or TQProcessLinkSendBodyToParent from any
// thread. R is read in large blocks and every block's dictionaries are
// delivered together; frames for the parent are written from the sending
// thread as far as W takes them at once (the sends of one run-loop task
// together, at its end), the rest by a writer thread of the link, as many
// in one system call as are ready. The host may hold
// the reading back (TQProcessLinkHoldReading) while it has too much in hand.
// One link per process at a time. Diagnostics of this library go to
// standard error, one line each, beginning "TQProcessLink: ".
//
// The parent side, the library that parents build on, is
// TQProcessLinkParent (parentlink/TQProcessLinkParent.h); the daemon has no
// use for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "platform/plist/PlistValue.h"

// Called once for each dictionary that arrives from the parent, in the order
// of arrival, on the thread that runs TQProcessLinkRunChild. `message` is a
// dictionary, never null; the callee may keep it. `context` is the value
// given to TQProcessLinkRunChild. The result is not used by the library.
using TQProcessLinkMessageCallback = int32_t (*)(const Plist& message, void* context);

// Called with the dictionaries of one block read from the parent (one or
// more, in the order of arrival), on the thread that runs the link. The
// callee may keep them, and may move them out of `messages`; the library
// empties the vector after the call. `context` is the options' context.
using TQProcessLinkBatchCallback = void (*)(std::vector<Plist>& messages, void* context);

// Called for each frame with a body, on the link's reading thread, in frame
// order: `body` its bytes, and `block` the read buffer that holds them. The
// callee checks the body (a message's scan, TQMessage::scan) and answers
// whether it holds a property-list dictionary; a body that does not is
// skipped with the same diagnostic as in the batch mode, and the callee
// keeps nothing of it. The buffer's bytes never change once `block` has
// been handed out, so a callee keeps a body without a copy by keeping
// `block` (TQMessageBody::view).
using TQProcessLinkFrameCallback = bool (*)(std::span<const uint8_t> body,
                                            const std::shared_ptr<const void>& block,
                                            void* context);
// Called after the frames of one read were handed to the frame callback,
// when there were any.
using TQProcessLinkEndOfFramesCallback = void (*)(void* context);

// Called on the link's writer thread (or on a sending thread, at the end of
// a task whose sends were told to slow down, when there is room already)
// when there is room again for frames to the parent: once sends have answered
// kTQProcessLinkSentAboveBound, one call when the bytes waiting for the parent have fallen to half
// the bound or below (written or lost); later sends answer kTQProcessLinkSent again. It may run
// before the send that answered above the bound has returned to its caller, so a host hands it to
// the thread that sends (a post to its run loop) rather than clearing a flag of its own. It must
// not wait for the thread that runs the link; it is never called after the run call has returned.
using TQProcessLinkRoomCallback = void (*)(void* context);

// The default bound on the bytes of frames accepted for the parent and not
// yet written (frame headers included).
inline constexpr size_t kTQProcessLinkDefaultSendBound = 16u * 1024u * 1024u;

// What TQProcessLinkRunChildWithOptions delivers to and tells the host.
struct TQProcessLinkChildOptions {
  TQProcessLinkBatchCallback batch = nullptr;  // required, unless frame is set
  // When set, called instead of `batch`, with `endOfFrames` (which may be
  // null) after the frames of each read.
  TQProcessLinkFrameCallback frame = nullptr;
  TQProcessLinkEndOfFramesCallback endOfFrames = nullptr;
  void* context = nullptr;  // given to every callback
  // Sends answer kTQProcessLinkSentAboveBound while this many bytes or more
  // wait for the parent. Nothing is refused because of it: a frame of any
  // size is taken, and the sender is expected to slow down.
  size_t sendBound = kTQProcessLinkDefaultSendBound;
  TQProcessLinkRoomCallback room = nullptr;  // optional
  // Optional: called once on the thread that runs the link when both pipes
  // are open, before the first frame is read (a link that ends before
  // opening never calls it).
  void (*opened)(void* context) = nullptr;
  // Optional: called on the thread that runs the link for a frame of `size`
  // body bytes that could not be held (no memory for it): refused, with a
  // diagnostic, and the stream goes on behind it.
  void (*refused)(size_t size, void* context) = nullptr;
};

// Results of TQProcessLinkRunChild.
inline constexpr int kTQProcessLinkEnded = 0;  // the parent closed its end at a frame boundary
inline constexpr int kTQProcessLinkOpenFailed =
    1;  // a path is missing, not a FIFO, or cannot be opened
inline constexpr int kTQProcessLinkBroken = 2;  // read error, truncated frame or oversize length
inline constexpr int kTQProcessLinkBusy = 3;    // another link is running in this process
// The parent went away before both pipes were open (or left nothing to watch
// and did not open them within the patience), or its lifeline hung up.
inline constexpr int kTQProcessLinkParentGone = 4;

// Opens `readPipe` for reading, then `writePipe` for writing (the parent
// opens them in the same order, the other way round), then reads frames from
// `readPipe` and calls `callback` with each decoded dictionary. A
// zero-length frame is skipped silently; a body that is not a property-list
// dictionary is skipped with a diagnostic. Returns when the link is gone:
// end of file, a read error, a truncated frame, a length above kMaxFrameBody
// (diagnostic: the stream can no longer be followed), a path that cannot be
// opened as a FIFO or two paths that name one FIFO (diagnostic naming the
// path and the reason), or the parent gone before both pipes are open
// (diagnostic). It does not wait for the writer thread: R is closed before
// it returns, W once the writer has written or lost what it had taken (at
// once when nothing waits). Sends after the return fail with
// kTQProcessLinkNotConnected.
// The opens wait for the parent to open its ends, for as long as the process
// that started this one lives (it is noted before main runs), the parent's
// lifeline holds (the descriptor named in TQ_PARENT_LIFELINE, also noted
// before main runs; ParentLifeline.h) and, once R is open, until the parent
// closes R again. With neither a starter (started by init, adopted before
// it ran, or no process descriptors on this system) nor a lifeline to
// watch, they wait at most 30 s. Once the pipes are open, the lifeline's
// hang-up ends the link too (after what R holds at that moment is read),
// with a diagnostic.
// Diagnostics written on the calling thread never wait for standard error:
// one that it cannot take at once is lost, so that the link sees its end.
// `callback` is called once per dictionary; the send bound is the default,
// without a room callback.
// REQUIRES: `readPipe`, `writePipe` non-null, valid for the whole call.
int TQProcessLinkRunChild(const char* readPipe, const char* writePipe,
                          TQProcessLinkMessageCallback callback, void* context);

// The same link, delivering the dictionaries of each block read from the
// parent in one call of `options.batch` (or each frame to `options.frame`),
// with the send bound and room callback of `options` (copied at the call).
// REQUIRES: as TQProcessLinkRunChild; `options.batch` or `options.frame`
// non-null.
int TQProcessLinkRunChildWithOptions(const char* readPipe, const char* writePipe,
                                     const TQProcessLinkChildOptions& options);

// Holds the reading of R back (true) or lets it go on (false). While held,
// the link reads nothing more, so the parent's writes block once the pipe is
// full, but the parent closing its end is still seen at once: the link then
// reads what the pipe still holds, past the hold, and ends at the end of
// the stream. Any thread may
// call it, also the batch or message callback, which holds the reading
// before the next block; the last call wins, so a host makes its calls in
// the order of its decisions (from one thread, or under one lock of its
// own). The setting belongs to the process and stays as it is across links.
void TQProcessLinkHoldReading(bool hold);

// Waits until the latest link of this process (also one that has not started
// yet) has both pipes open, answering true, or has ended without opening
// them, answering false. A link that opened and has ended since answers true.
// Any thread.
bool TQProcessLinkWaitUntilOpen();

// Results of the sends to the parent.
inline constexpr int kTQProcessLinkSent = 0;          // taken; it is written in order
inline constexpr int kTQProcessLinkNotConnected = 1;  // no link, or it did not open in time
inline constexpr int kTQProcessLinkInvalid = 2;       // null, not a dictionary, or not encodable
inline constexpr int kTQProcessLinkTooLarge = 3;      // encoded body above kMaxFrameBody: dropped
inline constexpr int kTQProcessLinkWriteFailed =
    4;  // a write of this link failed (EPIPE: parent gone); dropped
inline constexpr int kTQProcessLinkSentAboveBound =
    5;  // taken, but the send bound is reached: slow down

// How long a send once waited for a link that was still opening its pipes;
// kept for callers that name it. A send no longer waits (see below).
inline constexpr int kTQProcessLinkSendOpenWaitMs = 5000;

// Encodes `dictionary` and has it written to the parent as one whole frame:
// at once from the calling thread as far as W takes it without waiting, or,
// inside a task of the calling thread's run loop, together with the task's
// other sends when the task returns (or before it runs its loop again);
// what W does not take goes to the link's writer thread. Any thread may call it, also
// while TQProcessLinkRunChild runs on another: frames go out whole and in the
// order their sends took them, never interleaved. A send while the link is
// still opening its pipes never waits: the frame is held, weighed against
// the send bound (above it the answer is kTQProcessLinkSentAboveBound and
// the room callback follows once W is open), and written first once W is
// open; when the link ends before, the frames held are dropped with one
// diagnostic. With no link running it fails at once. Every failure of the call writes
// one diagnostic. The answer is kTQProcessLinkSent or, when the bytes
// waiting for the parent have reached the send bound,
// kTQProcessLinkSentAboveBound (the frame is taken all the same; the room
// callback tells when to go on). A parent that has gone away loses the
// frames: the writer writes one diagnostic for the first lost frame, and
// the link's later sends answer kTQProcessLinkWriteFailed without one. The
// process never dies of SIGPIPE, whatever its signal settings: the writer
// thread blocks that signal for itself.
int TQProcessLinkSendMessageToParent(const Plist& dictionary);

// The same for a message already encoded: `body` is the frame's body, a
// binary property list whose top object is a dictionary (a message relayed
// unchanged). The library copies it and checks only its size (above
// kMaxFrameBody: kTQProcessLinkTooLarge); the caller vouches for the rest.
int TQProcessLinkSendBodyToParent(std::span<const uint8_t> body);
// The same for a body that the caller shares rather than lends: `size`
// bytes at `body`, held by the library until the frame is written or lost,
// and never copied. REQUIRES: the bytes do not change while it holds them.
int TQProcessLinkSendSharedBodyToParent(std::shared_ptr<const uint8_t[]> body, size_t size);

// Waits until every frame taken for the parent before the call has been
// written or lost, without limit (a parent that keeps W open and reads
// nothing keeps it waiting). Answers kTQProcessLinkSent when every write of
// the link so far went out, kTQProcessLinkWriteFailed once one failed, and
// kTQProcessLinkNotConnected when no link was opened in this process. For
// tools that end their process after the link: tqh itself exits at once.
// Any thread but the writer's own (the room callback must not call it).
int TQProcessLinkFlushToParent();
