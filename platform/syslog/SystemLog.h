// Client of the system log: each entry is one RFC 3164 datagram,
// `<PRI>Mmm dd hh:mm:ss TAG[PID]: ENTRY`, sent to the Unix datagram socket
// $TQ_SYSLOG_SOCKET, or /dev/log when that is unset.
// Owned by its single user (the log queue); not safe for concurrent use.
// Writing never waits and never fails visibly: with no socket, or a full
// one, the entry is lost.
#pragma once

#include <string>
#include <string_view>

class SystemLog {
 public:
  // `facility` is a facility name; "Tenquil" is the user facility (1).
  // `tag` defaults to the program's name.
  explicit SystemLog(std::string_view facility, std::string tag = {});
  ~SystemLog();
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  // Sends `entry` (one final newline is dropped) with `severity` (0..7).
  void write(int severity, std::string_view entry);

  // The facility code of a facility name; unknown names are the user facility.
  static int facilityCode(std::string_view facility);

 private:
  int _fd = -1;
  const int _facility;
  const std::string _tag;
  const std::string _socketPath;
};
