// Packets and savefiles made by the tests, the benchmarks and the fuzz
// targets themselves: IPv4 packets with TCP, UDP or ICMP headers, Ethernet
// frames around them, and pcap files that IPSPY_FILE_<name> can replay. A test
// about a malformed or partial header builds a whole packet here and then
// changes or cuts the bytes it is about.
#ifndef FERLUX_TESTS_HARNESS_PACKETS_H_
#define FERLUX_TESTS_HARNESS_PACKETS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ferlux::testing {

using Bytes = std::vector<std::uint8_t>;

struct Ipv4Spec {
  std::string src = "10.0.0.1";
  std::string dst = "10.0.0.2";
  std::uint8_t protocol = 6;      // 1 ICMP, 6 TCP, 17 UDP, others: no transport header
  std::uint16_t src_port = 1024;  // ICMP: the code
  std::uint16_t dst_port = 80;    // ICMP: the type
  std::uint16_t id = 1;           // identification, in host order
  std::uint16_t fragment = 0;     // flags and fragment offset, in host order
  std::uint8_t tos = 0;
  std::uint8_t ttl = 64;
  // The header checksum, in host order; unset: the right one.
  std::optional<std::uint16_t> checksum = std::nullopt;
  std::size_t payload = 0;                     // bytes after the transport header
  std::uint8_t fill = 0;                       // payload byte value
  std::span<const std::uint8_t> pattern = {};  // payload bytes, repeated; empty: fill
  // No transport header: the ports (ICMP: type, then code) are the first
  // payload bytes, as far as the payload goes. For the bytes matching reads.
  bool ports_only = false;
};

inline constexpr std::size_t kEthernetHeaderLength = 14;

// A whole IPv4 packet (20-byte header, transport header, payload) with its
// total length and header checksum set.
Bytes Ipv4Packet(const Ipv4Spec& shape);
// The total length of that packet.
std::size_t Ipv4PacketLength(const Ipv4Spec& shape);
// The same packet written into out and cut at its size, as a capture with
// that snapshot length would have it; allocates nothing. Returns the bytes
// written.
std::size_t WriteIpv4Packet(const Ipv4Spec& shape, std::span<std::uint8_t> out);
// An Ethernet II frame around payload.
Bytes EthernetFrame(const Bytes& payload, std::uint16_t ether_type = 0x0800);
// An Ethernet II frame around the packet, written and cut like
// WriteIpv4Packet.
std::size_t WriteEthernetFrame(const Ipv4Spec& shape, std::span<std::uint8_t> out);
// A name service query from 10.1.1.5:137 to 10.1.1.1:53, 61 bytes in all.
Bytes NameQuery(std::uint16_t id);

struct PcapRecord {
  Bytes data;
  std::uint32_t wire_length = 0;  // 0: data.size()
  // Capture time in µs since the epoch; 0: one second after the record before.
  std::int64_t timestamp_us = 0;
};

// libpcap link types used by the tests.
inline constexpr std::uint32_t kLinkEthernet = 1;
inline constexpr std::uint32_t kLinkRaw = 101;

// Sends whole Ethernet frames out of one interface through a packet socket
// (root; only into interfaces of the test's own network namespace).
class FrameSender {
 public:
  explicit FrameSender(const std::string& interface);
  ~FrameSender();
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  bool Send(const Bytes& frame);

 private:
  int fd_;
  int interface_index_;
};

// Writes a classic pcap savefile (microsecond stamps, snaplen 65535).
void WritePcap(const std::string& path, std::uint32_t link_type,
               const std::vector<PcapRecord>& records);

}  // namespace ferlux::testing

#endif  // FERLUX_TESTS_HARNESS_PACKETS_H_
