// Packet capture: the capture library over libpcap (IpSpy*), opening the
// configured interfaces, and one capture thread per interface that decodes
// each frame into the packet value and hands it to the accounting stage.
#ifndef FERLUX_CAPTURE_CAPTURE_H_
#define FERLUX_CAPTURE_CAPTURE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "packet/packet_lane.h"

namespace ferlux {

// Sets the receive mode of name and opens it, printing the receive-mode
// report and, on failure, the IpSpyInit message. The capture handle, or -1.
std::int32_t OpenInterface(const std::string& name, std::uint16_t mode);

// Opens every interface of TheInterfaceTable in table order and starts its
// capture thread, which hands its packets on through a lane of its own,
// appended to lanes, and keeps its figures in the ledger; the threads end
// once stop is set. With TheSettings.CaptureThreads above 1, a live
// interface is read by that many sockets of a fanout group, each with a
// thread and a lane, one after the other in lanes. All or nothing: false at the
// first failure, after its message ("Interface(s) must be specified in
// "<configuration file>"" when none).
// Each lane has a queue for each of the ledger's shards. With a single
// interface read by a single socket and counted by a single shard, before
// its thread starts, prepare_only_lane is called with its lane (to let the
// lane name a consumer).
// REQUIRES: lanes is empty and outlives the threads.
bool StartCapture(std::vector<std::unique_ptr<PacketLane>>& lanes, Ledger& ledger,
                  const std::atomic<bool>& stop,
                  const std::function<void(PacketLane&)>& prepare_only_lane = {});

}  // namespace ferlux

#endif  // FERLUX_CAPTURE_CAPTURE_H_
