// The device's end of one service connection that a script plays: it reads
// what the host sends and writes what the device would, as frames or as
// raw bytes. Made by the broker for each started service that no handler
// took; shared by the broker's attachment and whoever scripts it.
// Thread: sends and close() from any thread; receives from one thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/plist/PlistValue.h"

class BrokerServiceEnd {
 public:
  enum class Receive {
    Frame,     // a whole frame arrived
    Timeout,   // nothing complete within the time limit; bytes so far are kept
    End,       // the host closed its end (at a frame boundary, or inside one)
    Oversize,  // the announced length is above kMaxFrameBody
    Error,     // a read failed
  };

  // Takes ownership of the connected descriptor `fd`.
  BrokerServiceEnd(int fd, std::string service, uint64_t deviceID);
  ~BrokerServiceEnd();  // closes the descriptor
  BrokerServiceEnd(const BrokerServiceEnd&) = delete;
  BrokerServiceEnd& operator=(const BrokerServiceEnd&) = delete;

  const std::string& service() const { return _service; }
  uint64_t deviceID() const { return _deviceID; }

  // Writes one frame with the dictionary's binary property list; false when
  // it cannot be encoded or written.
  bool sendFrame(const Plist& dictionary);
  // Writes one frame with `body` as it is.
  bool sendFrameBody(std::span<const uint8_t> body);
  // Writes bytes as they are: half a frame, a lying length, anything.
  bool sendRaw(std::span<const uint8_t> bytes);

  // Waits at most `timeoutSeconds` for the next whole frame and puts its
  // body in `*body`. Bytes of a frame that is not complete in time stay
  // buffered for the next call.
  Receive receiveFrame(std::vector<uint8_t>* body, double timeoutSeconds);
  // The next frame decoded as a dictionary; null on timeout, end, or a body
  // that is not a binary property-list dictionary.
  Plist receiveDictionary(double timeoutSeconds);
  // Waits for exactly `count` raw bytes (buffered frame bytes first).
  Receive receiveRaw(std::vector<uint8_t>* bytes, size_t count, double timeoutSeconds);
  // True once the host has closed its end, waiting at most `timeoutSeconds`
  // (bytes that arrive meanwhile are kept).
  bool waitForEnd(double timeoutSeconds);

  // Shuts the connection down both ways: the host's reads end, its writes
  // fail. The descriptor stays open until destruction.
  void close();
  bool isClosed() const;

 private:
  // Reads what is available into _inbox, waiting until `deadline` (steady
  // clock seconds). False on timeout; sets _ended / _failed.
  bool _fill(double deadline);

  const int _fd;
  const std::string _service;
  const uint64_t _deviceID;
  std::mutex _sendMutex;  // keeps concurrent frames whole
  mutable std::mutex _stateMutex;
  bool _closed = false;  // guarded by _stateMutex
  // Receive side, one receiver at a time.
  std::vector<uint8_t> _inbox;
  bool _ended = false;
  bool _failed = false;
};
