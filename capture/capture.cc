// Opening the configured interfaces and starting their capture threads.
#include "capture/capture.h"

#include <algorithm>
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

// Only prints: OpenInterface goes on to open the interface whatever the result was, so a refused
// promiscuous mode costs a message and not the capture.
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
  // The cast keeps the low 32 bits of the hash, so even a nonzero hash can end as 0: 0x500000000
  // becomes 0 and is returned as 1.
  const auto id = static_cast<std::uint32_t>(std::hash<std::thread::id>{}(thread.get_id()));
  return id != 0 ? id : 1;
}

}  // namespace

namespace {

void ReportOpenError(const std::string& name, std::uint32_t result) {
  if (result == kIpSpySocketError) {
    std::int32_t number = 0;
    std::string text;
    IpSpySocketError(number, text);
    PrintLine(name + ": IpSpyInit SocketError: [" + std::to_string(number) + "] " + text,
              Priority::kError);
  } else {
    PrintLine(name + ": IpSpyInit Error: " + std::to_string(result), Priority::kError);
  }
}

// The sockets that read the interface at position, its open handle first:
// with count above 1, a live interface is read by count sockets of one
// fanout group. Empty after the message when one cannot be had.
std::vector<CaptureSocket> SocketsOf(std::size_t position, int count) {
  const InterfaceEntry& entry = TheInterfaceTable.entries[position];
  // A replay is read by one socket whatever count says, and a count of 0 or less gives one socket
  // too.
  const int socket_count = IpSpyIsReplay(entry.handle) ? 1 : std::max(count, 1);
  const bool shared = socket_count > 1;
  std::vector<CaptureSocket> sockets{{static_cast<int>(position), entry.handle, shared}};
  std::uint32_t group = 0;
  // With count 3 on a live interface, k = 0 joins the handle that is already open, while k = 1 and
  // k = 2 each open another and join it. A lone socket skips the loop and joins no group.
  for (int k = 0; k < socket_count && shared; ++k) {
    if (k != 0) {
      std::int32_t handle = -1;
      if (const std::uint32_t result = IpSpyInit(handle, entry.name); result != kIpSpyOk) {
        ReportOpenError(entry.name, result);
        return {};
      }
      sockets.push_back({static_cast<int>(position), handle, shared});
    }
    if (const std::uint32_t result = IpSpyJoinFanout(sockets.back().handle, group);
        result != kIpSpyOk) {
      ReportOpenError(entry.name, result);
      return {};
    }
  }
  return sockets;
}

}  // namespace

// The capture handle of name, or -1 after its message.
std::int32_t OpenInterface(const std::string& name, std::uint16_t mode) {
  ReportReceiveMode(name, IpSpy_SetReceiveMode(mode, name, 0));
  std::int32_t handle = -1;
  const std::uint32_t result = IpSpyInit(handle, name);
  if (result == kIpSpyOk) return handle;
  ReportOpenError(name, result);
  return -1;
}

// Threads started before a failure are not stopped here: they go on using their lanes and the
// ledger until stop is set, so both must stay alive after a false return as well.
bool StartCapture(std::vector<std::unique_ptr<PacketLane>>& lanes, Ledger& ledger,
                  const std::atomic<bool>& stop,
                  const std::function<void(PacketLane&)>& prepare_only_lane) {
  if (TheInterfaceTable.Count() == 0) {
    PrintLine("Interface(s) must be specified in \"" + TheSettings.ConfigFile + "\"",
              Priority::kError);
    return false;
  }
  // The position in the table also picks the ledger's counters and travels in CaptureSocket, so
  // the table must keep its order while threads run.
  for (std::size_t position = 0; position < TheInterfaceTable.Count(); ++position) {
    InterfaceEntry& entry = TheInterfaceTable.entries[position];
    entry.handle = OpenInterface(entry.name, entry.receive_mode);
    if (entry.handle == -1) return false;
    const std::vector<CaptureSocket> sockets = SocketsOf(position, TheSettings.CaptureThreads);
    if (sockets.empty()) return false;
    for (const CaptureSocket& socket : sockets) {
      // The thread keeps a reference to its lane. Holding the lane by pointer keeps that reference
      // valid when lanes grows.
      lanes.push_back(std::make_unique<PacketLane>(!IpSpyIsReplay(socket.handle),
                                                   kPacketLaneCapacity, ledger.ShardCount()));
      // This must come before the thread starts, because its FrameSink sizes the batch once, in
      // its constructor, by whether the lane has a consumer.
      if (TheInterfaceTable.Count() == 1 && sockets.size() == 1 && ledger.ShardCount() == 1 &&
          prepare_only_lane) {
        prepare_only_lane(*lanes.back());
      }
      try {
        // The socket is copied into the thread, since the local list ends with this pass of the
        // loop; lane, counters and stop are shared by reference.
        std::thread thread(CaptureThread, socket, std::ref(*lanes.back()),
                           std::ref(ledger.Interface(position)), std::cref(stop));
        // Of several fanout sockets only the first has the entry's handle, so the entry keeps that
        // thread's id. The id is read before detach, after which the thread object no longer names
        // a thread.
        if (socket.handle == entry.handle) entry.thread_id = ThreadIdOf(thread);
        thread.detach();
      } catch (const std::system_error&) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace ferlux
