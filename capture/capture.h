// Packet capture: the capture library over libpcap (IpSpy*), opening the
// configured interfaces, and one capture thread per interface that decodes
// each frame down to its IPv4 header and hands it to the matcher.
#ifndef FERLUX_CAPTURE_CAPTURE_H_
#define FERLUX_CAPTURE_CAPTURE_H_

#include <cstdint>
#include <string>

#include "rules/rule.h"

namespace ferlux {

// Sets the receive mode of name and opens it, printing the receive-mode
// report and, on failure, the IpSpyInit message. The capture handle, or -1.
std::int32_t OpenInterface(const std::string& name, std::uint16_t mode);

// Opens every interface of TheInterfaceTable in table order and starts its
// capture thread, counting into rules. All or nothing: false at the first
// failure, after its message ("Interface(s) must be specifed" when none).
bool StartCapture(RuleList& rules);

}  // namespace ferlux

#endif  // FERLUX_CAPTURE_CAPTURE_H_
