// One request of the device-access library to its broker: the socket to the
// broker, the request written and its reply read within the reply deadline,
// and why the calling thread's last operation failed (the system's reason
// that KNDCopyErrorDescription puts beside an error's fixed text).
//
// Private to the library (Kestrane.cpp). Thread: any; the failure reason is
// the calling thread's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/kestrane/Kestrane.h"
#include "platform/kestrane/KestraneProtocol.h"

// How long a request may wait for its reply, counted from the moment it
// starts (for requests on a new socket: from the connect).
inline constexpr std::chrono::milliseconds kKNReplyDeadline{10000};

using KNDeadline = std::chrono::steady_clock::time_point;

// The deadline of a request that starts now: kKNReplyDeadline from now, or
// less when $TQ_TEST_REPLY_DEADLINE_MS names a shorter one (tests only:
// 1 to 10000 milliseconds; anything else leaves the 10 s).
KNDeadline replyDeadlineFromNow();

// Every public operation begins by forgetting the reason of the calling
// thread's previous failure, so that a reason belongs to one result.
void forgetFailureReason();
// Records `reason` as the cause of `code` for the calling thread; answers
// `code`.
KNError failWithReason(KNError code, std::string reason);
// The same with the system's text of `errnum` ("Too many open files").
KNError failWithSystemError(KNError code, int errnum);
// The reason recorded with `code` by the calling thread's last failed
// operation, when that operation answered `code`.
std::optional<std::string> failureReason(KNError code);

// A stream socket connected to the broker at `path`, waiting for the broker
// to take it at most until `deadline`; -1 when that fails (error 7, with
// the reason recorded).
int connectToBroker(const std::string& path, KNDeadline deadline);

// Sends one request and reads its reply, both before `deadline`. A broker
// that is gone (the write fails, the stream ends or fails) or silent until
// the deadline gives 7; a reply that cannot be read gives 8. Either way
// the reason is recorded. `transportFailed` tells apart the cases after
// which the socket can no longer be used. The socket is left as it was
// found: blocking and without timeouts (a service connection that the
// reply opened has no deadline).
KNError roundTrip(int fd, const std::vector<uint8_t>& request, KNWireReply* reply,
                  KNDeadline deadline, bool* transportFailed = nullptr);

// The "ErrorText" that the broker last sent with `code`, a code outside the
// fixed table; nullopt when none came.
std::optional<std::string> rememberedErrorText(KNError code);
