// Opening the child side's two pipes: R for reading, then W for writing, as
// the parent opens them the other way round. The opens block until the
// parent has opened its ends, so they run on a short-lived thread of their
// own while the caller watches the parent: the process that started this one
// ending, the parent's lifeline hanging up, or the parent closing R again
// while W is still opening, ends the wait; with neither a starter nor a
// lifeline to watch, the wait ends after the open patience
// (ParentLifeline.h). Used by TQProcessLinkRunChild on its thread; one call
// at a time.
#pragma once

enum class ChildPipesOpened {
  Open,        // both descriptors are set; the caller owns them
  Failed,      // a path is missing, not a FIFO, R and W are one FIFO, or an open failed
  ParentGone,  // the parent went away (or never came, within the patience) before both pipes were
               // open
};

// Opens `readPipe` for reading, then `writePipe` for writing. Every outcome
// but Open writes one diagnostic (without waiting for standard error) and
// leaves nothing open.
// REQUIRES: `readPipe`, `writePipe` non-null, valid for the whole call.
ChildPipesOpened openChildPipes(const char* readPipe, const char* writePipe, int& readFd,
                                int& writeFd);
