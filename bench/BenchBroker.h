// A client of the device broker's protocol (docs/protocols.md), just enough
// to start a device's sync service the way tqh's link does: "Listen" for
// the device by its identifier, "Connect", "ValidatePairing",
// "StartSession", "StartService" on a new socket, then "StopSession" and
// "Disconnect". What it answers is the raw service connection. It speaks
// the protocol itself, so that the relays measured beside tqh share none of
// tqh's code but the codec (through bench/BenchCodec.h).
//
// Plain functions; any thread.
#pragma once

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchCodec.h"
#include "bench/BenchMessages.h"
#include "bench/BenchProcesses.h"

namespace bench_broker {

inline bool sendRequest(int fd, BenchValue request) {
  const BenchFrame frame = benchFrame(request);
  return benchWriteAll(fd, frame.bytes.data(), frame.bytes.size());
}

// The next frame's body, decoded; null when the socket ends, a read fails
// or nothing comes within the patience.
inline BenchDecoded receive(int fd) {
  std::vector<uint8_t> body;
  std::optional<BenchDecoded> whole;
  BenchFrameCounter counter;
  counter.setOnFrame([&](const std::vector<uint8_t>& b) {
    if (!whole) whole = benchDecode(b);
  });
  const auto deadline = BenchClock::now() + kBenchPatience;
  while (!whole) {
    // One byte at a time: what follows the reply belongs to the next reader.
    uint8_t byte;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - BenchClock::now()).count();
    if (left <= 0 || benchReadSome(fd, &byte, 1, static_cast<int>(left)) != 1)
      return BenchDecoded();
    counter.feed(&byte, 1);
  }
  return *whole;
}

// Sends `request` and answers the reply's "Result" (-1 when none came).
inline int64_t call(int fd, BenchValue request, BenchDecoded* reply = nullptr) {
  if (!sendRequest(fd, std::move(request))) return -1;
  BenchDecoded answer = receive(fd);
  const int64_t result = benchInteger(answer, "Result").value_or(-1);
  if (reply) *reply = std::move(answer);
  return result;
}

inline BenchValue request(const char* name,
                          std::vector<std::pair<std::string, BenchValue>> more = {}) {
  more.insert(more.begin(), {"Request", BenchValue::string(name)});
  return BenchValue::dictionary(std::move(more));
}

}  // namespace bench_broker

// Starts the sync service of the device `identifier` through the broker
// at `brokerSocket`; answers the service connection's descriptor, or -1
// with `error`.
inline int benchStartSyncService(const std::string& brokerSocket, const std::string& identifier,
                                 std::string& error) {
  using namespace bench_broker;
  using V = BenchValue;
  const int listener = benchConnectUnix(brokerSocket);
  if (listener < 0 || call(listener, request("Listen")) != 0) {
    error = "the broker does not listen";
    if (listener >= 0) close(listener);
    return -1;
  }
  std::optional<int64_t> deviceId;
  while (!deviceId) {
    const BenchDecoded event = receive(listener);
    if (!benchDecodedOk(event)) break;
    if (benchString(event, "Event") == "Attached" && benchString(event, "Identifier") == identifier)
      deviceId = benchInteger(event, "DeviceID");
  }
  close(listener);
  if (!deviceId) {
    error = "the device " + identifier + " did not attach";
    return -1;
  }
  const int device = benchConnectUnix(brokerSocket);
  BenchDecoded session;
  if (device < 0 || call(device, request("Connect", {{"DeviceID", V::integer(*deviceId)}})) != 0 ||
      call(device, request("ValidatePairing")) != 0 ||
      call(device, request("StartSession"), &session) != 0 || !benchString(session, "SessionID")) {
    error = "cannot connect to the device and start a session";
    if (device >= 0) close(device);
    return -1;
  }
  const int service = benchConnectUnix(brokerSocket);
  const int64_t started =
      service < 0
          ? -1
          : call(service, request("StartService",
                                  {{"DeviceID", V::integer(*deviceId)},
                                   {"SessionID", V::string(*benchString(session, "SessionID"))},
                                   {"Service", V::string("org.tenquil.tqc")}}));
  call(device, request("StopSession"));
  call(device, request("Disconnect"));
  close(device);
  if (started != 0) {
    error = "cannot start the sync service";
    if (service >= 0) close(service);
    return -1;
  }
  return service;
}
