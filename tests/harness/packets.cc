/*
 * Builds IPv4 packets from an Ipv4Spec, frames them for Ethernet, and sends them through a packet
 * socket or stores them in a pcap file. The central step is WriteIpv4Packet: it completes the
 * headers in a zeroed stack array, copies what fits into the caller's span and generates the
 * payload byte by byte. A cut packet therefore still carries the lengths and checksums of the
 * whole one. The functions that return Bytes size a vector first and have it filled in place.
 */
#include "tests/harness/packets.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace ferlux::testing {
namespace {

constexpr std::size_t kIpv4HeaderLength = 20;
constexpr std::size_t kLongestTransportHeader = 20;  // TCP without options

// Stores the value high byte first, as network headers need it: 0x0800 becomes 08 00.
void Put16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t host_value) {
  bytes[offset] = static_cast<std::uint8_t>(host_value >> 8);
  bytes[offset + 1] = static_cast<std::uint8_t>(host_value);
}

// The value comes from inet_addr and is already in network order, so its bytes are copied as they
// lie; swapping them would reverse the address.
void Put32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t network_value) {
  std::memcpy(bytes.data() + offset, &network_value, 4);
}

// The Internet checksum, fed a byte at a time so that a payload that is
// never stored whole can be summed too.
class Checksum {
 public:
  void Add(std::uint8_t byte) {
    // Bytes at even positions are the high half of a 16-bit word. The flag survives between calls,
    // so a header and its payload can be added separately, and an odd last byte counts as if a
    // zero followed.
    sum_ += high_byte_ ? std::uint32_t{byte} << 8 : byte;
    high_byte_ = !high_byte_;
  }
  void Add(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) Add(byte);
  }
  std::uint16_t Result() const {
    // Folding can itself carry, hence the loop: 0x2FFFE gives 0x10000, then 1, and the result is
    // 0xFFFE.
    std::uint32_t sum = sum_;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  }

 private:
  // Carries gather in the upper 16 bits until Result folds them. There is room for 65537 words of
  // 0xFFFF, more than an IPv4 packet can hold.
  std::uint32_t sum_ = 0;
  bool high_byte_ = true;
};

// No result may exceed kLongestTransportHeader, because WriteIpv4Packet takes this many bytes from
// a fixed array.
std::size_t TransportHeaderLength(const Ipv4Spec& shape) {
  if (shape.ports_only) return 0;
  switch (shape.protocol) {
    case 6:
      return 20;
    case 17:
      return 8;
    case 1:
      return 8;
    default:
      return 0;
  }
}

// The byte depends only on its position in the payload, so the checksum and the written bytes
// agree even when the packet is cut. With a 3-byte pattern, n = 7 gives the byte at index 1.
std::uint8_t PayloadByte(const Ipv4Spec& shape, std::size_t n) {
  return shape.pattern.empty() ? shape.fill : shape.pattern[n % shape.pattern.size()];
}

void WriteIpv4Header(const Ipv4Spec& shape, std::size_t total_length,
                     std::span<std::uint8_t> header) {
  // Version 4 and a header of 5 four-byte words, 20 bytes.
  header[0] = 0x45;
  header[1] = shape.tos;
  Put16(header, 2, static_cast<std::uint16_t>(total_length));
  Put16(header, 4, shape.id);
  Put16(header, 6, shape.fragment);
  header[8] = shape.ttl;
  header[9] = shape.protocol;
  Put32(header, 12, inet_addr(shape.src.c_str()));
  Put32(header, 16, inet_addr(shape.dst.c_str()));
  // The header must arrive zeroed: bytes 10 and 11 have to count as 0 in the sum, so the checksum
  // is stored last. A checksum set in the spec replaces the computed one unchanged.
  Checksum checksum;
  checksum.Add(header);
  Put16(header, 10, shape.checksum.value_or(checksum.Result()));
}

// Fields not set here, the TCP and UDP checksums among them, keep the zeros of the caller's array.
// The header is empty for ports_only and for protocols without a transport header.
void WriteTransportHeader(const Ipv4Spec& shape, std::span<std::uint8_t> header) {
  if (header.empty()) return;
  if (shape.protocol == 1) {
    header[0] = static_cast<std::uint8_t>(shape.dst_port);  // type
    header[1] = static_cast<std::uint8_t>(shape.src_port);  // code
    Put16(header, 4, shape.id);                             // echo identifier
    Checksum checksum;
    checksum.Add(header);
    // The ICMP checksum also covers the payload, which is generated here in full because the
    // output may hold only part of it.
    for (std::size_t n = 0; n < shape.payload; ++n) checksum.Add(PayloadByte(shape, n));
    Put16(header, 2, checksum.Result());
    return;
  }
  Put16(header, 0, shape.src_port);
  Put16(header, 2, shape.dst_port);
  if (shape.protocol == 6) {
    header[12] = 0x50;  // data offset 5 words
    header[13] = 0x10;  // ACK
  } else {
    // Only UDP gets here, and its length includes its own 8 bytes: a payload of 33 gives 41.
    Put16(header, 4, static_cast<std::uint16_t>(8 + shape.payload));
  }
}

// The ports as the first payload bytes, as far as the packet and out go.
void OverlayPorts(const Ipv4Spec& shape, std::span<std::uint8_t> payload) {
  std::array<std::uint8_t, 4> ports{};
  std::size_t count = 4;
  if (shape.protocol == 1) {
    ports = {static_cast<std::uint8_t>(shape.dst_port), static_cast<std::uint8_t>(shape.src_port)};
    count = 2;
  } else {
    Put16(ports, 0, shape.src_port);
    Put16(ports, 2, shape.dst_port);
  }
  // Ports 1024 and 80 make 04 00 00 50; a 3-byte payload receives only 04 00 00.
  std::memcpy(payload.data(), ports.data(), std::min(count, payload.size()));
}

// Callers name T because it sets the width of the field: a plain 2 would be an int and take four
// bytes instead of two.
template <typename T>
void WriteLe(std::ofstream& out, T value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof value);  // host is little-endian
}

// The header is built whole and then copied, so a span shorter than 14 bytes gets just its
// beginning, and a longer one is left alone after byte 14.
void WriteEthernetHeader(std::span<std::uint8_t> header, std::uint16_t ether_type) {
  std::array<std::uint8_t, kEthernetHeaderLength> whole{};
  whole[0] = 0x02;  // locally administered addresses
  whole[5] = 0x02;
  whole[6] = 0x02;
  whole[11] = 0x01;
  Put16(whole, 12, ether_type);
  std::memcpy(header.data(), whole.data(), std::min(header.size(), whole.size()));
}

}  // namespace

std::size_t Ipv4PacketLength(const Ipv4Spec& shape) {
  return kIpv4HeaderLength + TransportHeaderLength(shape) + shape.payload;
}

std::size_t WriteIpv4Packet(const Ipv4Spec& shape, std::span<std::uint8_t> out) {
  const std::size_t transport = TransportHeaderLength(shape);
  const std::size_t length = Ipv4PacketLength(shape);
  std::array<std::uint8_t, kIpv4HeaderLength + kLongestTransportHeader> headers{};
  const std::span<std::uint8_t> all(headers);
  WriteIpv4Header(shape, length, all.first(kIpv4HeaderLength));
  WriteTransportHeader(shape, all.subspan(kIpv4HeaderLength, transport));
  const std::size_t header_bytes = kIpv4HeaderLength + transport;
  // With 30 bytes of room for a 61-byte UDP packet, 28 header bytes and 2 payload bytes are
  // written. With 10, the header is cut and the payload loop never starts.
  const std::size_t written = std::min(out.size(), length);
  std::memcpy(out.data(), headers.data(), std::min(written, header_bytes));
  for (std::size_t n = header_bytes; n < written; ++n)
    out[n] = PayloadByte(shape, n - header_bytes);
  // The overlay follows the fill, which would otherwise overwrite the ports. The check keeps the
  // subtraction below from wrapping when the cut falls inside the header.
  if (shape.ports_only && written > header_bytes) {
    OverlayPorts(shape, out.subspan(header_bytes, written - header_bytes));
  }
  return written;
}

Bytes Ipv4Packet(const Ipv4Spec& shape) {
  Bytes packet(Ipv4PacketLength(shape));
  WriteIpv4Packet(shape, packet);
  return packet;
}

// The payload keeps the default fill of 0, so only addresses, ports and size are those of a query:
// 20 + 8 + 33 = 61 bytes.
Bytes NameQuery(std::uint16_t id) {
  return Ipv4Packet({.src = "10.1.1.5",
                     .dst = "10.1.1.1",
                     .protocol = 17,
                     .src_port = 137,
                     .dst_port = 53,
                     .id = id,
                     .payload = 33});
}

Bytes EthernetFrame(const Bytes& payload, std::uint16_t ether_type) {
  Bytes frame(kEthernetHeaderLength + payload.size(), 0);
  WriteEthernetHeader(frame, ether_type);
  std::memcpy(frame.data() + kEthernetHeaderLength, payload.data(), payload.size());
  return frame;
}

std::size_t WriteEthernetFrame(const Ipv4Spec& shape, std::span<std::uint8_t> out) {
  WriteEthernetHeader(out, 0x0800);
  // Nothing is left for the packet here, and a subspan starting beyond the end would be undefined.
  if (out.size() <= kEthernetHeaderLength) return out.size();
  return kEthernetHeaderLength + WriteIpv4Packet(shape, out.subspan(kEthernetHeaderLength));
}

// The constructor does not report a failed socket call; fd_ is then -1 and Send returns false.
FrameSender::FrameSender(const std::string& interface)
    : fd_(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL))),
      interface_index_(static_cast<int>(if_nametoindex(interface.c_str()))) {}

FrameSender::~FrameSender() {
  if (fd_ >= 0) close(fd_);
}

// A raw packet socket adds no link header, so frame must begin with its own Ethernet header. True
// means that the whole frame was accepted.
bool FrameSender::Send(const Bytes& frame) {
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = interface_index_;
  return sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&address),
                sizeof address) == static_cast<ssize_t>(frame.size());
}

void WritePcap(const std::string& path, std::uint32_t link_type,
               const std::vector<PcapRecord>& records) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The file header is 24 bytes of fixed-width fields; changing a width or the order would shift
  // everything after it.
  WriteLe<std::uint32_t>(out, 0xA1B2C3D4);
  WriteLe<std::uint16_t>(out, 2);
  WriteLe<std::uint16_t>(out, 4);
  WriteLe<std::int32_t>(out, 0);
  WriteLe<std::uint32_t>(out, 0);
  WriteLe<std::uint32_t>(out, 65535);
  WriteLe<std::uint32_t>(out, link_type);
  // A fixed start makes the same records give the same file. Only records without a stamp advance
  // it: two of them get 1700000000 and 1700000001.
  std::uint32_t second = 1700000000;
  for (const PcapRecord& record : records) {
    if (record.timestamp_us != 0) {
      // Whole seconds first, then the remaining microseconds: 1500000 becomes 1 and 500000.
      WriteLe<std::uint32_t>(out, static_cast<std::uint32_t>(record.timestamp_us / 1000000));
      WriteLe<std::uint32_t>(out, static_cast<std::uint32_t>(record.timestamp_us % 1000000));
    } else {
      WriteLe<std::uint32_t>(out, second++);
      WriteLe<std::uint32_t>(out, 0);
    }
    // The stored length comes before the length on the wire; a larger wire_length marks the record
    // as cut by the capture.
    WriteLe<std::uint32_t>(out, static_cast<std::uint32_t>(record.data.size()));
    WriteLe<std::uint32_t>(out, record.wire_length
                                    ? record.wire_length
                                    : static_cast<std::uint32_t>(record.data.size()));
    out.write(reinterpret_cast<const char*>(record.data.data()),
              static_cast<std::streamsize>(record.data.size()));
  }
}

}  // namespace ferlux::testing
