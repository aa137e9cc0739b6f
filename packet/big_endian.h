// Reading the fields of network headers, which are big-endian whatever the
// host. The caller has checked that the bytes are there.
#ifndef FERLUX_PACKET_BIG_ENDIAN_H_
#define FERLUX_PACKET_BIG_ENDIAN_H_

#include <cstdint>

namespace ferlux {

inline std::uint16_t BigEndian16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

inline std::uint32_t BigEndian32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

}  // namespace ferlux

#endif  // FERLUX_PACKET_BIG_ENDIAN_H_
