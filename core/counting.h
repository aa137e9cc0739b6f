// The counting core of the running service: the rule set compiled from the
// rules as read, the ledger of its counters, one lane per interface between
// its capture thread and the accounting stage, and the accounting threads
// (one per shard).
// With a single interface nothing needs merging: its capture thread runs the
// accounting stage itself and is then the only writer of the counters.
// Also the end of a replay: with IPSPY_FILE_END=stop, once every replayed
// file is counted to its end, the service saves and stops by itself, as
// "-S GETSTAT" and "-S STOP" would make it.
#ifndef FERLUX_CORE_COUNTING_H_
#define FERLUX_CORE_COUNTING_H_

#include <chrono>
#include <cstddef>
#include <vector>

#include "core/host_statistics.h"
#include "ledger/ledger.h"
#include "rules/rule.h"

namespace ferlux {

// Start-up: compiles rules (with the counters the statistics reader loaded
// into them), opens every interface and starts its capture thread, then the
// accounting stage. Null when an interface could not be opened or a thread
// not started (after its message). The ledger lives until the process ends.
// The hosts of HOSTS rules continue from saved_hosts (-C), read from the
// host statistics file.
Ledger* StartCounting(const RuleList& rules, const std::vector<SavedHostRow>& saved_hosts = {});

// The shards of the accounting stage (ACCOUNTINGTHREADS, or configured 0
// for the default): one in debug mode, so that the debug lines come in the
// order of the packets' capture times; one for a single interface, which
// its capture thread then counts itself when it is read by one socket; for
// several interfaces a quarter of the cores, at most 4.
std::size_t AccountingShards(bool debug_mode, std::size_t configured, std::size_t interfaces,
                             std::size_t cores);

// The stop: every capture thread reads what the capture library already
// holds for it and ends, and the accounting stage counts all of it. Returns
// once every lane has ended with nothing left to count, or after limit.
// Nothing to wait for when counting never started.
void DrainCapture(std::chrono::milliseconds limit);

}  // namespace ferlux

#endif  // FERLUX_CORE_COUNTING_H_
