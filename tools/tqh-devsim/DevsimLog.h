// The daemon's log: one line for each request it serves and each thing it
// does, on standard error, with the UTC time of day in front. Standard
// output is kept for the one "ready" line that scripts wait for.
// Thread: any thread; each line is written whole.
#pragma once

#include <string>

// Writes "HH:MM:SS.mmm TEXT\n" to standard error. Line breaks inside
// `text` are flattened so that one call stays one line; other control
// bytes and bytes that are not UTF-8 are shown as \xNN.
void devsimLog(std::string text);
