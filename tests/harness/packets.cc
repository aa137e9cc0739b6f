#include "tests/harness/packets.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace ferlux::testing {
namespace {

void Put16(Bytes& bytes, std::size_t offset, std::uint16_t host_value) {
  bytes[offset] = static_cast<std::uint8_t>(host_value >> 8);
  bytes[offset + 1] = static_cast<std::uint8_t>(host_value);
}

void Put32(Bytes& bytes, std::size_t offset, std::uint32_t network_value) {
  std::memcpy(bytes.data() + offset, &network_value, 4);
}

std::uint16_t Checksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (length % 2) sum += data[length - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::size_t TransportHeaderLength(std::uint8_t protocol) {
  switch (protocol) {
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

template <typename T>
void WriteLe(std::ofstream& out, T value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof value);  // host is little-endian
}

}  // namespace

Bytes Ipv4Packet(const Ipv4Spec& shape) {
  const std::size_t transport = TransportHeaderLength(shape.protocol);
  Bytes p(20 + transport + shape.payload, shape.fill);
  // The fill is for the payload: the header's other fields are 0, so that
  // no packet is a fragment by accident.
  std::memset(p.data(), 0, 20);
  p[0] = 0x45;
  Put16(p, 2, static_cast<std::uint16_t>(p.size()));
  Put16(p, 4, shape.id);
  p[8] = shape.ttl;
  p[9] = shape.protocol;
  Put32(p, 12, inet_addr(shape.src.c_str()));
  Put32(p, 16, inet_addr(shape.dst.c_str()));
  if (shape.protocol == 6 || shape.protocol == 17) {
    Put16(p, 20, shape.src_port);
    Put16(p, 22, shape.dst_port);
    if (shape.protocol == 6) {
      std::memset(p.data() + 24, 0, 16);
      p[32] = 0x50;  // data offset 5 words
      p[33] = 0x10;  // ACK
    } else {
      Put16(p, 24, static_cast<std::uint16_t>(8 + shape.payload));
      Put16(p, 26, 0);
    }
  } else if (shape.protocol == 1) {
    p[20] = static_cast<std::uint8_t>(shape.dst_port);  // type
    p[21] = static_cast<std::uint8_t>(shape.src_port);  // code
    std::memset(p.data() + 22, 0, 6);
    Put16(p, 24, shape.id);  // echo identifier
    Put16(p, 22, Checksum(p.data() + 20, p.size() - 20));
  }
  Put16(p, 10, Checksum(p.data(), 20));
  return p;
}

Bytes EthernetFrame(const Bytes& payload, std::uint16_t ether_type) {
  Bytes frame(14 + payload.size(), 0);
  frame[0] = 0x02;  // locally administered addresses
  frame[5] = 0x02;
  frame[6] = 0x02;
  frame[11] = 0x01;
  Put16(frame, 12, ether_type);
  std::memcpy(frame.data() + 14, payload.data(), payload.size());
  return frame;
}

FrameSender::FrameSender(const std::string& interface)
    : fd_(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL))),
      interface_index_(static_cast<int>(if_nametoindex(interface.c_str()))) {}

FrameSender::~FrameSender() {
  if (fd_ >= 0) close(fd_);
}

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
  WriteLe<std::uint32_t>(out, 0xA1B2C3D4);
  WriteLe<std::uint16_t>(out, 2);
  WriteLe<std::uint16_t>(out, 4);
  WriteLe<std::int32_t>(out, 0);
  WriteLe<std::uint32_t>(out, 0);
  WriteLe<std::uint32_t>(out, 65535);
  WriteLe<std::uint32_t>(out, link_type);
  std::uint32_t second = 1700000000;
  for (const PcapRecord& record : records) {
    if (record.timestamp_us != 0) {
      WriteLe<std::uint32_t>(out, static_cast<std::uint32_t>(record.timestamp_us / 1000000));
      WriteLe<std::uint32_t>(out, static_cast<std::uint32_t>(record.timestamp_us % 1000000));
    } else {
      WriteLe<std::uint32_t>(out, second++);
      WriteLe<std::uint32_t>(out, 0);
    }
    WriteLe<std::uint32_t>(out, static_cast<std::uint32_t>(record.data.size()));
    WriteLe<std::uint32_t>(out, record.wire_length
                                    ? record.wire_length
                                    : static_cast<std::uint32_t>(record.data.size()));
    out.write(reinterpret_cast<const char*>(record.data.data()),
              static_cast<std::streamsize>(record.data.size()));
  }
}

}  // namespace ferlux::testing
