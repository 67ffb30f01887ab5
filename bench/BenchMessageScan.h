// The benchmarks' door to the message's scan: the validating scan of a
// frame with the message fields a relay needs (TQMessage::scan), for the
// benchmarks that link the message record. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "message/TQMessage.h"

using BenchMessageScan = TQMessageScan;

inline bool benchMessageScan(std::span<const uint8_t> bytes, BenchMessageScan& fields) {
  return TQMessage::scan(bytes, fields);
}
