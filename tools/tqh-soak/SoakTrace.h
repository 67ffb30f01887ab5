// The soak's ledger against tqh's own trace of the run (TQ_TRACE, in the
// run's folder): every parent message the trace names has exactly one
// fate; each one the device got is "sent" in the trace and none the trace
// calls lost or still queued reached the device; the trace's device
// messages are relayed or consumed, as many relayed as the parent got at
// least, and no more "Pong" consumed than the device sent. Also the state
// lines that SIGUSR1 gave in tqh's log.
// Free functions; call them once nothing records in the ledger any more.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/tqh-soak/SoakLedger.h"

// Findings, each beginning "trace:"; `summary` gets the trace's counts.
std::vector<std::string> soakCheckTrace(const std::string& tracePath, const SoakLedger& ledger,
                                        std::string& summary);
// Findings, each beginning "state:", when tqh's log (`logPath`) does not hold
// exactly `signals` well-formed state lines.
std::vector<std::string> soakCheckStateLines(const std::string& logPath, size_t signals);
