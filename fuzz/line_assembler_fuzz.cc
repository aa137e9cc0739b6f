// The session's line assembly on arbitrary byte streams split at arbitrary
// points, compared with a plain model: lines are the text between CR LF
// pairs, and a receive that would fill the 256-byte buffer ends the session.
//
// Input: repeated records of one length byte (the receive's size, folded
// into 1..the room offered) followed by that many stream bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "server/line_assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ferlux::LineAssembler;
  using ferlux::fuzz::Check;
  LineAssembler assembler;
  std::string pending;  // the model's bytes after the last CR LF
  std::vector<std::string> delivered;
  const LineAssembler::LineHandler handle = [&delivered](std::string& line) {
    delivered.push_back(line);
    // Handlers may change the line; a line starting with Q ends the session.
    for (char& c : line) c = static_cast<char>(c ^ 0x20);
    return line.empty() || line[0] != ('Q' ^ 0x20);
  };

  std::size_t at = 0;
  while (at < size) {
    const std::span<char> space = assembler.ReceiveSpace();
    Check(!space.empty() && space.size() <= LineAssembler::kChunkSize,
          "receive space empty or larger than one chunk");
    const std::size_t wanted = data[at++] % space.size() + 1;
    const std::size_t count = std::min(wanted, size - at);
    if (count == 0) break;
    std::memcpy(space.data(), data + at, count);
    const std::string_view bytes(reinterpret_cast<const char*>(data + at), count);
    at += count;

    // The model: a receive that fills the buffer ends the session unread.
    if (pending.size() + count >= LineAssembler::kBufferSize) {
      delivered.clear();
      Check(!assembler.Take(count, handle), "a full buffer did not end the session");
      Check(delivered.empty(), "lines delivered from a full buffer");
      return 0;
    }
    pending.append(bytes);
    std::vector<std::string> expected;
    bool expect_end = false;
    std::size_t line_end;
    while (!expect_end && (line_end = pending.find("\r\n")) != std::string::npos) {
      expected.push_back(pending.substr(0, line_end));
      pending.erase(0, line_end + 2);
      expect_end = !expected.back().empty() && expected.back()[0] == 'Q';
    }

    delivered.clear();
    const bool goes_on = assembler.Take(count, handle);
    Check(delivered == expected, "lines differ from the model");
    Check(goes_on == !expect_end, "the session ended, or went on, against the model");
    if (!goes_on) return 0;
    Check(assembler.Held() == pending.size(), "held bytes differ from the model");
  }
  return 0;
}
