// The parent link: two named pipes between the desktop parent and this
// process, carrying message dictionaries as frames (a 4-byte little-endian
// body length, then a binary property list whose top object is a
// dictionary). Frames above kMaxFrameBody (platform/wire/FrameIO.h) are
// refused both ways. The file R carries frames from the parent to the child,
// W from the child to the parent.
//
// Child side: the process that the parent started runs the link with
// TQProcessLinkRunChild on a thread of its own and sends with
// TQProcessLinkSendMessageToParent from any thread. One link per process at a
// time. Diagnostics of this library go to standard error, one line each,
// beginning "TQProcessLink: ".
//
// The parent side, for tests and tools, is TQProcessLinkParent
// (platform/processlink/TQProcessLinkParent.h), included below.
#pragma once

#include <cstdint>

#include "platform/plist/PlistValue.h"

// Called once for each dictionary that arrives from the parent, in the order
// of arrival, on the thread that runs TQProcessLinkRunChild. `message` is a
// dictionary, never null; the callee may keep it. `context` is the value
// given to TQProcessLinkRunChild. The result is not used by the library.
using TQProcessLinkMessageCallback = int32_t (*)(const Plist& message, void* context);

// Results of TQProcessLinkRunChild.
inline constexpr int kTQProcessLinkEnded = 0;       // the parent closed its end at a frame boundary
inline constexpr int kTQProcessLinkOpenFailed = 1;  // a path is missing, not a FIFO, or cannot be opened
inline constexpr int kTQProcessLinkBroken = 2;      // read error, truncated frame or oversize length
inline constexpr int kTQProcessLinkBusy = 3;        // another link is running in this process
inline constexpr int kTQProcessLinkParentGone = 4;  // the parent went away before both pipes were open

// Opens `readPipe` for reading, then `writePipe` for writing (the parent
// opens them in the same order, the other way round), then reads frames from
// `readPipe` and calls `callback` with each decoded dictionary. A
// zero-length frame is skipped silently; a body that is not a property-list
// dictionary is skipped with a diagnostic. Returns when the link is gone:
// end of file, a read error, a truncated frame, a length above kMaxFrameBody
// (diagnostic: the stream can no longer be followed), a path that cannot be
// opened as a FIFO or two paths that name one FIFO (diagnostic naming the
// path and the reason), or the parent gone before both pipes are open
// (diagnostic). Both descriptors are closed before it returns; sends after
// that fail with kTQProcessLinkNotConnected.
// The opens wait for the parent to open its ends, for as long as the process
// that started this one lives (it is noted before main runs) and, once R is
// open, until the parent closes R again. With no such process to watch
// (started by init, or no process descriptors on this system) they wait as
// plain opens do.
// Diagnostics written on the calling thread never wait for standard error:
// one that it cannot take at once is lost, so that the link sees its end.
// REQUIRES: `readPipe`, `writePipe` non-null, valid for the whole call.
int TQProcessLinkRunChild(const char* readPipe, const char* writePipe,
                          TQProcessLinkMessageCallback callback, void* context);

// Waits until the latest link of this process (also one that has not started
// yet) has both pipes open, answering true, or has ended without opening
// them, answering false. A link that opened and has ended since answers true.
// Any thread.
bool TQProcessLinkWaitUntilOpen();

// Results of TQProcessLinkSendMessageToParent.
inline constexpr int kTQProcessLinkSent = 0;
inline constexpr int kTQProcessLinkNotConnected = 1;  // no link, or it did not open in time
inline constexpr int kTQProcessLinkInvalid = 2;       // null, not a dictionary, or not encodable
inline constexpr int kTQProcessLinkTooLarge = 3;      // encoded body above kMaxFrameBody: dropped
inline constexpr int kTQProcessLinkWriteFailed = 4;   // the write failed (EPIPE: parent gone); frame lost

// How long a send waits for a link that is still opening its pipes.
inline constexpr int kTQProcessLinkSendOpenWaitMs = 5000;

// Encodes `dictionary` and writes it to the parent as one whole frame. Any
// thread may call it, also while TQProcessLinkRunChild runs on another:
// concurrent sends are written one after the other, never interleaved. A send
// while the link is still opening waits up to kTQProcessLinkSendOpenWaitMs
// for the write pipe; with no link running it fails at once. Every failure
// writes one diagnostic. A parent that has gone away loses the frame; the
// process never dies of SIGPIPE.
int TQProcessLinkSendMessageToParent(const Plist& dictionary);

#include "platform/processlink/TQProcessLinkParent.h"
