#include "core/counting.h"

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
  std::vector<PacketLane*> lane_order;  // lanes by interface position
  std::unique_ptr<Accountant> accountant;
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
  if (!core.counts_inline) return core.accountant->ReplaysCounted();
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
    if (!core.counts_inline) {
      std::thread([&core] { core.accountant->Run(core.lane_order, StopFlag); }).detach();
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
    if (!lane->ended.load(std::memory_order_acquire) || !lane->queue.Empty()) return false;
  }
  return true;
}

}  // namespace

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
  core.ledger = std::make_unique<Ledger>(RuleSet::Compile(rules), TheInterfaceTable.Count(),
                                         static_cast<std::uint32_t>(TheSettings.MaxHosts));
  core.ledger->ContinuePeriod(rules);
  ContinueHostStatistics(*core.ledger, saved_hosts, TheSettings.HostStatFileName());
  core.accountant =
      std::make_unique<Accountant>(*core.ledger, InterfaceNames(), DebugMode,
                                   static_cast<std::size_t>(TheSettings.RepeatMemory));
  // The sockets of a fanout are lanes of one origin: one interface alone
  // repeats nothing.
  core.accountant->SetSeveralOrigins(TheInterfaceTable.Count() > 1);
  auto count_inline = [&core](PacketLane& lane) {
    core.counts_inline = true;
    core.accountant->SetSeveralOrigins(false);
    lane.consume = CountOnCaptureThread;
    lane.idle = IdleOnCaptureThread;
    lane.consumer = core.accountant.get();
  };
  if (!StartCapture(core.lanes, *core.ledger, StopFlag, count_inline)) return nullptr;
  for (const auto& lane : core.lanes) core.lane_order.push_back(lane.get());
  if (!StartThreads(core)) return nullptr;
  return core.ledger.get();
}

}  // namespace ferlux
