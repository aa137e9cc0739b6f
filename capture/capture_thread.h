// The capture threads: one per configured interface, reading its frames,
// locating and preparing each IPv4 header, counting it through the rules
// and, in debug mode, printing one line per packet.
#ifndef FERLUX_CAPTURE_CAPTURE_THREAD_H_
#define FERLUX_CAPTURE_CAPTURE_THREAD_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rules/packet_view.h"
#include "rules/rule.h"

namespace ferlux {

// Keeps the debug lines of all capture threads whole. Never held together
// with the counters' lock.
extern std::mutex DebugOutputLock;

// The body of the capture thread of TheInterfaceTable's entry at position:
// reads frames until StopFlag is seen between two reads, counting into
// rules. Counts itself in ThreadCount while it runs.
// REQUIRES: the entry's handle is open.
void CaptureThread(int position, RuleList& rules);

// What became of one frame handed over by IpSpyRead.
struct CountedFrame {
  PacketView packet;  // the prepared IPv4 header inside the frame buffer
  MatchResult result;
};

// Locates the IPv4 header of the frame in buffer (captured bytes of a frame
// of link_type, frame_length bytes on the wire), prepares it in place and
// matches it. Nothing when the frame is not decoded. Allocates nothing.
std::optional<CountedFrame> CountFrame(RuleList& rules, std::uint8_t* buffer,
                                       std::uint16_t captured, std::uint16_t link_type,
                                       std::uint16_t frame_length, std::uint8_t position);

// Replaces line with the debug line of a counted packet, without its line
// end, for example "lan0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/75 id: 256 calc".
// Reuses line's room, so a reserved line allocates nothing.
void FormatDebugLine(std::string& line, std::string_view name, const PacketView& packet,
                     std::uint16_t frame_length, MatchResult result);

}  // namespace ferlux

#endif  // FERLUX_CAPTURE_CAPTURE_THREAD_H_
