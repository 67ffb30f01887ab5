// The control protocol's commands: one command a line, words separated by
// blanks; the reply is one line "ok[ TEXT]" or "error TEXT", except that
// "list", "received" and "help" answer "ok N lines" ("ok 1 line" for one),
// then N lines, then "end". README.md beside this file lists the commands.
// Free function; any thread (the daemon runs it on control threads).
#pragma once

#include <string>
#include <vector>

class Devsim;

// Runs one command line against the daemon, logs it, and answers the whole
// reply (every line ending in a newline); an empty answer for a blank line.
std::string runControlCommand(Devsim& devsim, const std::string& line);

// The usage line of every command, in the order "help" lists them.
std::vector<std::string> controlCommandUsages();
