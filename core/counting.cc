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

// Waits until every replayed file is counted and the control thread listens,
// then asks for the save and the stop, once.
void EndReplayWhenCounted(const Accountant& accountant, ReplayEnd action) {
  while (!StopFlag.load()) {
    if (accountant.ReplaysCounted() && ControlSignalsReady.load()) {
      // A stop saves by itself: posting GETSTAT as well would make the order
      // of the two depend on the control thread's timing.
      PostControlSignal(action == ReplayEnd::kSaveAndStop ? ControlSignal::kStop
                                                          : ControlSignal::kGetStat);
      return;
    }
    std::this_thread::sleep_for(kReplayCheckPause);
  }
}

bool StartThreads(CountingCore& core) {
  try {
    Accountant& accountant = *core.accountant;
    std::thread([&core] { core.accountant->Run(core.lane_order, StopFlag); }).detach();
    const ReplayEnd action = IpSpyReplayEnd();
    if (AnyReplay(core.lanes) && action != ReplayEnd::kNothing) {
      std::thread([&accountant, action] { EndReplayWhenCounted(accountant, action); }).detach();
    }
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

Ledger* StartCounting(const RuleList& rules) {
  CountingCore& core = TheCountingCore();
  core.ledger = std::make_unique<Ledger>(RuleSet::Compile(rules), TheInterfaceTable.Count());
  core.ledger->ContinuePeriod(rules);
  if (!StartCapture(core.lanes, *core.ledger, StopFlag)) return nullptr;
  for (const auto& lane : core.lanes) core.lane_order.push_back(lane.get());
  core.accountant = std::make_unique<Accountant>(*core.ledger, InterfaceNames(), DebugMode);
  if (!StartThreads(core)) return nullptr;
  return core.ledger.get();
}

}  // namespace ferlux
