// Command lines of one connection, assembled from the bytes it receives.
//
// A line ends at the first CR LF; CR or LF alone is an ordinary byte. The
// bytes are received at most 64 at a time into a 256-byte buffer, so a line
// with its CR LF must fit in 255 bytes: a receive that fills the buffer ends
// the connection, whatever it holds.
#ifndef FERLUX_SERVER_LINE_ASSEMBLER_H_
#define FERLUX_SERVER_LINE_ASSEMBLER_H_

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace ferlux {

class LineAssembler {
 public:
  static constexpr std::size_t kBufferSize = 256;
  static constexpr std::size_t kChunkSize = 64;

  // Gets one complete line without its CR LF; may change it. Returns false
  // when the connection must end.
  using LineHandler = std::function<bool(std::string& line)>;

  // Where the next receive must write: behind the held bytes, at most
  // kChunkSize bytes and never past the end of the buffer.
  std::span<char> ReceiveSpace();

  // Takes count bytes just written to the front of ReceiveSpace() and hands
  // every line they complete to handle_line, in order. Returns false when
  // the connection must end: the buffer is full, or handle_line said so.
  // REQUIRES: 0 < count <= ReceiveSpace().size().
  bool Take(std::size_t count, const LineHandler& handle_line);

  // Bytes held that do not yet form a complete line.
  std::size_t Held() const { return held_; }

 private:
  std::array<char, kBufferSize> buffer_{};
  std::size_t held_ = 0;
};

}  // namespace ferlux

#endif  // FERLUX_SERVER_LINE_ASSEMBLER_H_
