// The child side's reading half: cuts the parent's byte stream into frames,
// decodes each body and hands every dictionary to the callback. Kept apart
// from the pipe handling so that the fuzz target runs exactly this code on
// bytes of its own. Runs on the calling thread; one caller per descriptor.
#pragma once

#include "platform/processlink/TQProcessLink.h"

// Reads `fd` until the stream ends and answers kTQProcessLinkEnded (end of
// file at a frame boundary) or kTQProcessLinkBroken (read error, truncated
// frame, oversize length: each with a diagnostic). Zero-length frames are
// skipped silently, bodies that are not dictionaries with a diagnostic.
// REQUIRES: `callback` non-null.
int processLinkReadFrames(int fd, TQProcessLinkMessageCallback callback, void* context);
