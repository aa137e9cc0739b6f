// Packets and savefiles made by the tests themselves: IPv4 packets with TCP,
// UDP or ICMP headers, Ethernet frames around them, and pcap files that
// IPSPY_FILE_<name> can replay.
#ifndef FERLUX_TESTS_HARNESS_PACKETS_H_
#define FERLUX_TESTS_HARNESS_PACKETS_H_

#include <cstdint>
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
  std::uint8_t ttl = 64;
  std::size_t payload = 0;  // bytes after the transport header
  std::uint8_t fill = 0;    // payload byte value
};

// A whole IPv4 packet (20-byte header, transport header, payload) with its
// total length and header checksum set.
Bytes Ipv4Packet(const Ipv4Spec& shape);
// An Ethernet II frame around payload.
Bytes EthernetFrame(const Bytes& payload, std::uint16_t ether_type = 0x0800);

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
