#include "server/line_assembler.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace ferlux {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

}  // namespace

std::span<char> LineAssembler::ReceiveSpace() {
  const std::size_t chunk = std::min(kChunkSize, kBufferSize - held_);
  return std::span<char>(buffer_.data() + held_, chunk);
}

bool LineAssembler::Take(std::size_t count, const LineHandler& handle_line) {
  const std::size_t held_before = held_;
  const std::size_t filled = held_ + count;
  if (filled >= kBufferSize) return false;  // no complete line fits any more

  const std::string_view bytes(buffer_.data(), filled);
  // From the last byte held before, so that a CR at the end of one receive
  // and the LF at the start of the next still end a line.
  std::size_t line_end = bytes.find(kLineEnd, held_before == 0 ? 0 : held_before - 1);
  if (line_end == std::string_view::npos) {
    held_ = filled;
    return true;
  }
  std::size_t line_start = 0;
  while (line_end != std::string_view::npos) {
    std::string line(bytes.substr(line_start, line_end - line_start));
    line_start = line_end + kLineEnd.size();
    if (!handle_line(line)) return false;
    line_end = bytes.find(kLineEnd, line_start);
  }
  held_ = filled - line_start;
  std::memmove(buffer_.data(), buffer_.data() + line_start, held_);
  return true;
}

}  // namespace ferlux
