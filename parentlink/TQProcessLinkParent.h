// The parent's end of a parent link, for the programs that start tqh (or
// any child of the link): makes the two FIFOs in a fresh temporary folder,
// starts the child on them with a lifeline (its hang-up tells the child
// that this process is gone, whenever that happens), exchanges message
// dictionaries with it, and ends it: close() closes the link and waits a
// bounded time for the child to exit before it kills it.
// Errors are reported one way: an operation that can fail answers false
// (receive: a Receive other than Message or Timeout) and puts one line of
// text saying why into its `error` argument; nothing is thrown, nothing is
// printed, errno means nothing afterwards, and SIGPIPE never ends the
// caller's process.
// Receiving without a thread of one's own: poll fromChildFd() for
// POLLIN in the caller's own loop and, each time it is readable, call
// receive(message, 0, error) until it answers Timeout (one read may bring
// several frames, which later receives hand out without the descriptor
// becoming readable again).
// Owned by one caller. Thread: one thread may send (send, sendBytes,
// closeToChild, hangUpLifeline) while one other thread receives and waits
// (receive, closeFromChild, waitForExit, removePipes); set-up (createPipes,
// spawn, connect), close() and destruction happen while no other thread
// uses the object.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/plist/PlistValue.h"

// The environment variable that names the child's lifeline descriptor (the
// child side reads the same name).
inline constexpr char kTQProcessLinkLifelineVariable[] = "TQ_PARENT_LIFELINE";

// How a child ended.
struct TQProcessLinkChildExit {
  bool exited = false;  // true: it exited with `status`; false: `signal` killed it
  int status = 0;
  int signal = 0;
};

class TQProcessLinkParent {
 public:
  enum class Receive {
    Message,        // `message` holds the next dictionary from the child
    Timeout,        // no whole frame arrived within the time given
    End,            // the child closed its end at a frame boundary
    Truncated,      // the child closed its end inside a frame
    Oversize,       // the child announced a frame above kMaxFrameBody; the link is unusable
    NotDictionary,  // a frame's body is not a property-list dictionary; it was skipped
    Error,          // not connected, or a read failed
  };

  // How long close() and the destructor wait for a child to exit once its
  // link is closed, unless told otherwise: tqh exits within about 2 s of
  // the end of its link (what it read still reaching the device, its
  // trace's last line), at once when it has nothing left to do.
  static constexpr int kDefaultCloseGraceMs = 5000;

  TQProcessLinkParent() = default;
  // close() with the default grace.
  ~TQProcessLinkParent();
  TQProcessLinkParent(const TQProcessLinkParent&) = delete;
  TQProcessLinkParent& operator=(const TQProcessLinkParent&) = delete;

  // Makes a fresh folder under $TMPDIR (else /tmp) holding the FIFOs
  // "to-child" (R) and "from-child" (W). False with `error` on failure.
  bool createPipes(std::string& error);
  // The paths to give the child: it reads `readPipe` and writes `writePipe`.
  const std::string& readPipe() const { return _readPipe; }
  const std::string& writePipe() const { return _writePipe; }

  // Starts `argv[0]` (a path, not searched) with the arguments
  // argv[0] --pipe R W argv[1] ... and this process's environment, with a
  // lifeline: the child inherits the reading end of a pipe whose writing
  // end only this object holds, its number in TQ_PARENT_LIFELINE, so that
  // the child sees this process go even when it was adopted before it
  // could watch it (until then the child waits in its opens). The
  // child's standard output is `standardOutput` when that is a descriptor
  // (0 or more; the caller keeps it and may close it once this returns),
  // else this process's own.
  // REQUIRES: createPipes succeeded, no child started yet, argv not empty.
  bool spawn(const std::vector<std::string>& argv, std::string& error, int standardOutput = -1);
  pid_t childPid() const { return _pid; }

  // Opens R for writing, then W for reading, waiting at most `timeoutMs`
  // for the child to open its ends; fails early when a spawned child exits
  // first. Without spawn, a thread of the caller runs the child side.
  // REQUIRES: createPipes succeeded.
  bool connect(int timeoutMs, std::string& error);

  // Writes `dictionary` as one frame to the child. False with `error` when
  // it is not a dictionary, cannot be encoded, is above kMaxFrameBody, or
  // the write fails (a child that has gone away: EPIPE, never SIGPIPE).
  bool send(const Plist& dictionary, std::string& error);
  // Writes raw bytes to the child, for tests of damaged streams. False with
  // `error` when the link to the child is closed or the write fails.
  bool sendBytes(std::span<const uint8_t> bytes, std::string& error);
  // Closes the parent's end of R: the child reads end of file.
  void closeToChild();
  // Closes the lifeline's writing end: the child's link ends (after what R
  // holds has been read). The destructor does it too.
  void hangUpLifeline();

  // Waits at most `timeoutMs` (negative: without limit; 0: only what can be
  // had without waiting) for the next whole frame from the child.
  // Zero-length frames are skipped. Any answer but Message and Timeout puts
  // the reason into `error`.
  Receive receive(Plist& message, int timeoutMs, std::string& error);

  // Closes the parent's end of W: the child's later sends fail with EPIPE.
  void closeFromChild();

  // Waits at most `timeoutMs` (negative: without limit) for the spawned
  // child to end, and reaps it. nullopt on timeout or without a child; once
  // reaped, answers the same exit again.
  std::optional<TQProcessLinkChildExit> waitForExit(int timeoutMs);

  // Removes the FIFOs and their folder now (the destructor does it too);
  // open descriptors stay usable.
  void removePipes();

  // Ends the link and the child: closes R (the child reads the end of the
  // link), W and the lifeline, removes the pipes, waits at most `graceMs`
  // for a spawned child to exit, then kills it (SIGKILL) and reaps it.
  // Answers how the child ended (nullopt without a spawned child); once
  // reaped, the same again. The object can be used for nothing but
  // waitForExit and childPid afterwards.
  std::optional<TQProcessLinkChildExit> close(int graceMs = kDefaultCloseGraceMs);

  // The parent's descriptors, -1 when closed: R's writing end, W's reading
  // end. fromChildFd() is the one to poll for POLLIN before
  // receive(message, 0, error): readable when bytes or the child's end
  // arrive. A caller that reads or writes them itself, or closes them, is
  // on its own (tests of damaged streams do).
  int toChildFd() const { return _toChild; }
  int fromChildFd() const { return _fromChild; }

 private:
  bool _openBoth(int timeoutMs, std::string& error);
  bool _childEnded();

  std::string _dir;
  std::string _readPipe;
  std::string _writePipe;
  pid_t _pid = -1;
  int _pidfd = -1;
  std::optional<TQProcessLinkChildExit> _exit;
  int _toChild = -1;
  int _fromChild = -1;
  int _lifeline = -1;  // the lifeline's writing end, once spawned
  // Bytes read from W that do not yet make a whole frame; receiving thread only.
  std::vector<uint8_t> _inbox;
  size_t _inboxStart = 0;
  bool _fromEnded = false;  // the child closed W; receiving thread only
};
