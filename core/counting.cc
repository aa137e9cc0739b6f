#include "core/counting.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "accounting/accountant.h"
#include "capture/capture.h"
#include "capture/ipspy.h"
#include "rules/rule_set.h"
#include "support/clock.h"
#include "support/control_signal.h"
#include "support/run_state.h"

namespace ferlux {
namespace {

constexpr auto kReplayCheckPause = std::chrono::milliseconds(20);

// Everything the threads of the counting core use. Built once at start-up;
// the threads are never joined, so it is never destroyed.
struct CountingCore {
  std::unique_ptr<Ledger> ledger;
  std::vector<std::unique_ptr<PacketLane>> lanes;
  std::vector<PacketLane*> lane_order;                   // lanes by interface position
  std::vector<std::unique_ptr<Accountant>> accountants;  // one per shard
  // With a single interface its capture thread counts itself: no accounting
  // thread, no hand-over.
  bool counts_inline = false;
};

CountingCore& TheCountingCore() {
  // The process ends with _Exit while the threads still run: never destroyed.
  static CountingCore core;
  return core;
}

std::vector<std::string> InterfaceNames() {
  std::vector<std::string> names;
  for (const InterfaceEntry& entry : TheInterfaceTable.entries) names.push_back(entry.name);
  return names;
}

bool AnyReplay(const std::vector<std::unique_ptr<PacketLane>>& lanes) {
  for (const auto& lane : lanes) {
    if (!lane->live) return true;
  }
  return false;
}

bool ReplaysCounted(const CountingCore& core) {
  if (!core.counts_inline) {
    for (const auto& accountant : core.accountants) {
      if (!accountant->ReplaysCounted()) return false;
    }
    return true;
  }
  // The lane's packets are counted before its end is set.
  const PacketLane& lane = *core.lanes.front();
  return !lane.live && lane.ended.load(std::memory_order_acquire);
}

void CountOnCaptureThread(void* accountant, std::span<const CapturedPacket> packets) {
  static_cast<Accountant*>(accountant)->CountBatch(packets);
}

void IdleOnCaptureThread(void* accountant) { static_cast<Accountant*>(accountant)->Idle(); }

// Waits until every replayed file is counted and the control thread listens,
// then asks for the save and the stop, once.
void EndReplayWhenCounted(const CountingCore& core, ReplayEnd action) {
  while (!StopFlag.load()) {
    if (ReplaysCounted(core) && ControlSignalsReady.load()) {
      // A stop saves by itself: posting GETSTAT as well would make the order
      // of the two depend on the control thread's timing.
      PostOwnControlSignal(
          action == ReplayEnd::kSaveAndStop ? ControlSignal::kStop : ControlSignal::kGetStat,
          TheSettings.Instance);
      return;
    }
    std::this_thread::sleep_for(kReplayCheckPause);
  }
}

bool StartThreads(CountingCore& core) {
  try {
    for (std::size_t shard = 0; shard < core.accountants.size() && !core.counts_inline; ++shard) {
      Accountant& accountant = *core.accountants[shard];
      std::thread([&core, &accountant] { accountant.Run(core.lane_order, StopFlag); }).detach();
    }
    const ReplayEnd action = IpSpyReplayEnd();
    if (AnyReplay(core.lanes) && action != ReplayEnd::kNothing) {
      std::thread([&core, action] { EndReplayWhenCounted(core, action); }).detach();
    }
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool AllCounted(const CountingCore& core) {
  for (const auto& lane : core.lanes) {
    // Ended first, then empty: the last packet precedes the end.
    if (!lane->ended.load(std::memory_order_acquire) || !lane->Empty()) return false;
  }
  return true;
}

}  // namespace

std::size_t AccountingShards(bool debug_mode, std::size_t configured, std::size_t interfaces,
                             std::size_t cores) {
  if (debug_mode) return 1;
  if (configured != 0) return configured;
  if (interfaces <= 1) return 1;
  return std::clamp<std::size_t>(cores / 4, 1, 4);
}

void DrainCapture(std::chrono::milliseconds limit) {
  const CountingCore& core = TheCountingCore();
  const std::int64_t now_us = RealTimeUs();
  for (const auto& lane : core.lanes) lane->drain_before_us.store(now_us);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!AllCounted(core) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Ledger* StartCounting(const RuleList& rules, const std::vector<SavedHostRow>& saved_hosts) {
  CountingCore& core = TheCountingCore();
  const std::size_t shards =
      AccountingShards(DebugMode, TheSettings.AccountingThreads, TheInterfaceTable.Count(),
                       std::thread::hardware_concurrency());
  core.ledger = std::make_unique<Ledger>(RuleSet::Compile(rules), TheInterfaceTable.Count(),
                                         static_cast<std::uint32_t>(TheSettings.MaxHosts), shards);
  core.ledger->ContinuePeriod(rules);
  ContinueHostStatistics(*core.ledger, saved_hosts, TheSettings.HostStatFileName());
  // REPEATMEMORY is the cap of all the shards' windows together.
  const std::size_t window_mib =
      std::max<std::size_t>(static_cast<std::size_t>(TheSettings.RepeatMemory) / shards, 1);
  for (std::size_t shard = 0; shard < shards; ++shard) {
    core.accountants.push_back(
        std::make_unique<Accountant>(*core.ledger, InterfaceNames(), DebugMode, window_mib, shard));
    // The sockets of a fanout are lanes of one origin: one interface alone
    // repeats nothing.
    core.accountants.back()->SetSeveralOrigins(TheInterfaceTable.Count() > 1);
  }
  auto count_inline = [&core](PacketLane& lane) {
    Accountant& accountant = *core.accountants.front();
    core.counts_inline = true;
    accountant.SetSeveralOrigins(false);
    lane.consume = CountOnCaptureThread;
    lane.idle = IdleOnCaptureThread;
    lane.consumer = &accountant;
  };
  if (!StartCapture(core.lanes, *core.ledger, StopFlag, count_inline)) return nullptr;
  for (const auto& lane : core.lanes) core.lane_order.push_back(lane.get());
  if (!StartThreads(core)) return nullptr;
  return core.ledger.get();
}

}  // namespace ferlux
