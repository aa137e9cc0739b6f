// Opening the configured interfaces and starting their capture threads.
#include "capture/capture.h"

#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "capture/capture_thread.h"
#include "capture/ipspy.h"
#include "support/console.h"
#include "support/run_state.h"

namespace ferlux {
namespace {

void ReportReceiveMode(const std::string& name, std::uint32_t result) {
  switch (result) {
    case kIpSpyOk:
      return;
    case kIpSpyPromiscNotSupported:
      PrintLine(name + ": Promiscuous mode not supported", Priority::kWarning);
      return;
    case kIpSpyNoDriver:
      PrintLine(name +
                    ": IpSpy_SetReceiveMode Warning: Can't open ipspy.os2 - promiscuous mode not "
                    "available",
                Priority::kWarning);
      return;
    default:
      PrintLine(name + ": IpSpy_SetReceiveMode Error: " + std::to_string(result), Priority::kError);
  }
}

// A 32-bit id of a started thread; 0 is left for "no thread".
std::uint32_t ThreadIdOf(const std::thread& thread) {
  const auto id = static_cast<std::uint32_t>(std::hash<std::thread::id>{}(thread.get_id()));
  return id != 0 ? id : 1;
}

}  // namespace

// The capture handle of name, or -1 after its message.
std::int32_t OpenInterface(const std::string& name, std::uint16_t mode) {
  ReportReceiveMode(name, IpSpy_SetReceiveMode(mode, name, 0));
  std::int32_t handle = -1;
  const std::uint32_t result = IpSpyInit(handle, name);
  if (result == kIpSpyOk) return handle;
  if (result == kIpSpySocketError) {
    std::int32_t number = 0;
    std::string text;
    IpSpySocketError(number, text);
    PrintLine(name + ": IpSpyInit SocketError: [" + std::to_string(number) + "] " + text,
              Priority::kError);
  } else {
    PrintLine(name + ": IpSpyInit Error: " + std::to_string(result), Priority::kError);
  }
  return -1;
}

bool StartCapture(std::vector<std::unique_ptr<PacketLane>>& lanes, Ledger& ledger,
                  const std::atomic<bool>& stop,
                  const std::function<void(PacketLane&)>& prepare_only_lane) {
  if (TheInterfaceTable.Count() == 0) {
    PrintLine("Interface(s) must be specified in \"" + TheSettings.ConfigFile + "\"",
              Priority::kError);
    return false;
  }
  for (std::size_t position = 0; position < TheInterfaceTable.Count(); ++position) {
    InterfaceEntry& entry = TheInterfaceTable.entries[position];
    entry.handle = OpenInterface(entry.name, entry.receive_mode);
    if (entry.handle == -1) return false;
    lanes.push_back(std::make_unique<PacketLane>(!IpSpyIsReplay(entry.handle)));
    if (TheInterfaceTable.Count() == 1 && prepare_only_lane) prepare_only_lane(*lanes.back());
    try {
      std::thread thread(CaptureThread, static_cast<int>(position), std::ref(*lanes.back()),
                         std::ref(ledger.Interface(position)), std::cref(stop));
      entry.thread_id = ThreadIdOf(thread);
      thread.detach();
    } catch (const std::system_error&) {
      return false;
    }
  }
  return true;
}

}  // namespace ferlux
