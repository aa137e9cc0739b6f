// The packet value: what decoding keeps of one captured IP packet, and all
// that matching, the repeat check (through the signature) and the debug line
// read. A capture thread fills one per frame on its own stack and copies it
// into its queue; nothing points back into the capture buffer.
//
// Addresses have room for 16 bytes. An IPv4 packet keeps its addresses in
// the first 4 bytes, in network order, the rest zero.
#ifndef FERLUX_PACKET_PACKET_H_
#define FERLUX_PACKET_PACKET_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "packet/address.h"

namespace ferlux {

// Bytes of the IP header and ports that every decoded packet must have.
inline constexpr std::uint16_t kPacketMinimum = 24;
// The same for IPv6: the fixed header and the ports (or, for a later
// fragment, its fragment header) behind it.
inline constexpr std::uint16_t kIpv6PacketMinimum = 44;
inline constexpr std::uint16_t kIpv6HeaderLength = 40;
// Bytes of the IP payload that the signature covers: enough of the transport
// header and data to tell apart distinct packets that share identification,
// addresses and length.
inline constexpr std::size_t kSignaturePayload = 56;

inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::uint8_t kProtocolIcmpV6 = 58;

struct Packet {
  PacketAddress src{};  // network order
  PacketAddress dst{};
  // IPv4: the total length; IPv6: 40 plus the payload length (at most
  // 65535). Host order.
  std::uint16_t total_length = 0;
  std::uint16_t frame_length = 0;    // the frame's length on the wire, link header included
  std::uint16_t captured = 0;        // bytes of the IP packet that were captured
  std::uint16_t identification = 0;  // IPv4: host order value of the field; IPv6: 0
  // Host order: flags and fragment offset as IPv4 has them; for IPv6 those
  // of the fragment header (more-fragments as 0x2000, the offset in the low
  // 13 bits), 0 without one.
  std::uint16_t fragment = 0;
  // Host order. IPv4: the two words at offsets 20 and 22 whatever the
  // protocol and header length; IPv6: the first two words behind the
  // extension headers. For ICMP and ICMPv6 the code (source) and the type
  // (destination). 0 for a fragment other than the first, which carries no
  // transport header.
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  AddressFamily family = AddressFamily::kIpv4;
  // IPv4: the protocol field; IPv6: the next header behind the extension
  // headers.
  std::uint8_t protocol = 0;
  std::uint8_t payload_length = 0;  // bytes of payload[] in use
  // IPv6: the next header of the fixed header << 24 | the flow label; IPv4: 0.
  std::uint32_t flow = 0;
  // IPv6: the identification of the fragment header, host order; else 0.
  std::uint32_t fragment_id = 0;
  // The first payload bytes behind the header (IPv4: its length field, at
  // least 20; IPv6: the fixed header, so extension headers are part of
  // them), never past the packet's length nor past the captured bytes:
  // link-layer padding is not part of the packet.
  std::array<std::uint8_t, kSignaturePayload> payload{};

  // True for a fragment whose offset is not 0: it has no transport header.
  bool IsLaterFragment() const { return (fragment & 0x1FFF) != 0; }

  // IPv4 addresses as 32-bit words in network order.
  std::uint32_t Src4() const { return Word(src); }
  std::uint32_t Dst4() const { return Word(dst); }

 private:
  static std::uint32_t Word(const PacketAddress& address) {
    std::uint32_t value;
    std::memcpy(&value, address.data(), sizeof value);
    return value;
  }
};

// What counting did with a packet.
enum class MatchResult : std::uint8_t {
  kNotCounted = 0,  // "not calc"
  kCounted = 1,     // "calc"
  kSkipped = 2,     // "skip": a copy of a packet counted on another interface
};

// Fills packet from the IPv4 header at ip (the captured bytes from the IP
// header on) and the frame's length on the wire. False, with packet
// unspecified, when fewer than kPacketMinimum bytes were captured. Any bytes
// are accepted: version and checksum are not looked at. Allocates nothing.
// With PayloadCopy::kSkip the payload is not read: payload_length is 0 and
// payload[] holds whatever it held, so the packet has no signature.
enum class PayloadCopy : std::uint8_t { kKeep, kSkip };
inline bool ReadIpv4Packet(std::span<const std::uint8_t> ip, std::uint16_t frame_length,
                           Packet& packet, PayloadCopy payload = PayloadCopy::kKeep);

// The same for the IPv6 header at ip. The extension headers (hop-by-hop,
// routing, fragment, destination options, authentication) are stepped over
// to the transport header. False, with packet unspecified, when the fixed
// header, an extension header or the 4 bytes of ports behind them (not
// needed behind the fragment header of a later fragment) lie beyond the
// captured bytes or the payload length. The version is not looked at.
bool ReadIpv6Packet(std::span<const std::uint8_t> ip, std::uint16_t frame_length, Packet& packet,
                    PayloadCopy payload = PayloadCopy::kKeep);

// The fields of a packet that a router forwards unchanged, packed into
// words: identification, protocol, total length, flags/fragment word,
// payload length and family, the addresses, for IPv6 the next header, flow
// label and fragment identification, and the payload bytes kept in the
// value. Leaves out what routers rewrite (TOS, TTL, checksum, options;
// traffic class and hop limit). Two packets are the same as a router
// forwards them iff their packed fields are equal, word for word.
inline constexpr std::size_t kSignedWordsMax = 13;
struct SignedFields {
  std::array<std::uint64_t, kSignedWordsMax> words;
  std::size_t size = 0;  // words in use
  std::span<const std::uint64_t> View() const { return {words.data(), size}; }
};
void PackSignedFields(const Packet& packet, SignedFields& fields);

// The keyed hash (SipHash-1-3 with the process's random key) of the packed
// fields: equal packets have equal signatures, and nobody outside can pick
// packets whose signatures meet. Allocates nothing.
std::uint64_t PacketSignature(const Packet& packet);

// Replaces line with the debug line of a packet, without its line end, for
// example "lan0: 10.1.1.5:137 -> 10.1.1.1:53 len: 61/75 id: 256 calc", or
// with IPv6 addresses in brackets and the fragment identification as id:
// "lan0: [2001:db8::1]:443 -> [2001:db8::2]:50612 len: 1280/1294 id: 0 calc".
// Reuses line's room, so a reserved line allocates nothing.
void FormatDebugLine(std::string& line, std::string_view name, const Packet& packet,
                     MatchResult result);

// One decoded packet on its way from a capture thread to the accounting
// stage.
struct CapturedPacket {
  Packet packet;
  std::uint64_t signature = 0;
  std::int64_t timestamp_us = 0;  // capture time, microseconds since the epoch
  // When the capture thread handed it over, on CoarseMonotonicUs: what the
  // accounting stage's hold is measured from, whatever the capture clock did.
  std::int64_t handed_us = 0;
  // Where the frame was seen, for the repeat check: the interface, or on a
  // device that captures several links (any) the link it came from.
  std::uint32_t origin = 0;
  std::uint8_t interface = 0;  // position in the InterfaceTable, for the rules
};

}  // namespace ferlux

#include "packet/packet_inl.h"  // IWYU pragma: export

#endif  // FERLUX_PACKET_PACKET_H_
