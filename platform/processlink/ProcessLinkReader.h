// The child side's reading half: reads the parent's byte stream in large
// blocks, cuts the frames out of its buffer, decodes each body and hands the
// dictionaries of each block to the batch callback. Kept apart from the
// pipe handling so that the fuzz target runs exactly this code on bytes of
// its own. processLinkReadFrames runs on the calling thread, one caller per
// descriptor; ProcessLinkReadHold may be set from any thread.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/processlink/TQProcessLink.h"

// The size of one read, and of the buffer while no frame needs more.
inline constexpr size_t kProcessLinkReadBlock = 256u * 1024u;

// Whether the reader may read: the host's hold on the parent's stream, and
// the parent's lifeline. A held reader waits in poll on the read pipe
// (events 0: only its hang-up or an error) and on an eventfd that letting go
// writes, so it neither reads nor wakes while held. With a lifeline to
// watch, the reader waits in poll for the read pipe's bytes and the
// lifeline's hang-up together before each read. Made once per process and
// never destroyed.
class ProcessLinkReadHold {
 public:
  ProcessLinkReadHold();
  ProcessLinkReadHold(const ProcessLinkReadHold&) = delete;
  ProcessLinkReadHold& operator=(const ProcessLinkReadHold&) = delete;

  // Any thread. Letting go wakes a waiting reader.
  void set(bool hold);
  // Watches `fd` (-1: nothing) for the parent's hang-up from the next wait
  // on. The thread that runs the link, before it reads.
  void watchLifeline(int fd) { _lifeline.store(fd); }
  // The link ends from the other side: the parent takes nothing more on
  // its write pipe. A reader waiting, or about to read, returns
  // Wait::Ended. `reset` at the start of each link. Any thread.
  void endLink();
  void resetEnd() { _ended.store(false); }

  enum class Wait {
    Go,      // not held (any more): read on
    HungUp,  // the writer of `fd` closed its end while the reader was held
    LifelineHungUp,
    Ended,  // endLink: the link ends here, what R still holds unread  // the lifeline hung up, and
            // the read pipe holds nothing more to read now
    TimedOut,  // nothing of the above within the patience given
  };
  // Returns at once when neither held nor watching a lifeline; else waits
  // until `fd` may be read (let go, and with a lifeline: bytes or the end in
  // the pipe), until `fd` reports a hang-up or an error while held (an error
  // is left for the next read to report), or until the lifeline hangs up.
  // What the pipe holds when the lifeline hangs up is still read, also past
  // a hold (so that a parent's last frames before it ends arrive).
  // With `patienceMs` of 0 or more, answers TimedOut when its wait in poll
  // lasts that long (a reader that returns Go at once without a poll never
  // times out). The reader's thread only.
  Wait waitWhileHeld(int fd, int patienceMs = -1);

 private:
  std::atomic<bool> _held{false};
  std::atomic<int> _lifeline{-1};
  std::atomic<bool> _ended{false};
  int _wake = -1;  // eventfd; -1 when it could not be made (holds are ignored)
};

// Reads `fd` until the stream ends and answers kTQProcessLinkEnded (end of
// file at a frame boundary) or
// kTQProcessLinkBroken (read error, truncated frame, oversize length: each
// with a diagnostic), or kTQProcessLinkParentGone (the hold's lifeline hung
// up: with a diagnostic). Each read asks for up to `block` bytes, into a
// buffer of `block` bytes; a frame larger than that is read straight into a
// buffer of its announced length, made once its length has arrived (see
// makeFrameBodyBuffer: memory is taken as the bytes arrive, so a lying
// length costs what it delivered), in reads of all that is left of it, and
// handed on in that buffer (FrameBodyBuffers: the buffer of the last one is
// kept for the next until the stream pauses for kFrameBodyKeepPatienceMs).
// Zero-length frames are skipped silently, bodies that are not dictionaries
// with a diagnostic naming the frame's number (counting from 1, every frame
// counted). `batch` is called with the dictionaries of each read, before the
// next read and before the stream's end or fault is reported. `hold`, when
// given, is consulted before every read; once the writer has closed its end
// while the reading was held, what the pipe still holds is read to the end
// of the stream, the hold no longer consulted.
// REQUIRES: `batch` non-null, `block` > 0.
int processLinkReadFrames(int fd, TQProcessLinkBatchCallback batch, void* context,
                          ProcessLinkReadHold* hold = nullptr,
                          size_t block = kProcessLinkReadBlock);
// The same with the options' callbacks: `frame` (each frame with its scan
// and its block, then `endOfFrames`) when set, else `batch`.
int processLinkReadFrames(int fd, const TQProcessLinkChildOptions& options,
                          ProcessLinkReadHold* hold, size_t block = kProcessLinkReadBlock);
