#include "capture/capture_thread.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <chrono>
#include <thread>

#include "capture/decode.h"
#include "capture/ipspy.h"
#include "support/console.h"
#include "support/run_state.h"
#include "support/text.h"

namespace ferlux {

std::mutex DebugOutputLock;

namespace {

constexpr auto kReadErrorPause = std::chrono::milliseconds(100);

void AppendNumber(std::string& line, unsigned value) {
  std::array<char, 12> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  line.append(digits.data(), end);
}

std::string_view ResultWord(MatchResult result) {
  switch (result) {
    case MatchResult::kNotCounted:
      return "not calc";
    case MatchResult::kCounted:
      return "calc";
    case MatchResult::kSkipped:
      return "skip";
  }
  return "not calc";
}

void PrintDebugLine(std::string& line, std::string_view name, const CountedFrame& frame,
                    std::uint16_t frame_length) {
  std::lock_guard<std::mutex> lock(DebugOutputLock);
  FormatDebugLine(line, name, frame.packet, frame_length, frame.result);
  PrintLine(line);
}

}  // namespace

std::optional<CountedFrame> CountFrame(RuleList& rules, std::uint8_t* buffer,
                                       std::uint16_t captured, std::uint16_t link_type,
                                       std::uint16_t frame_length, std::uint8_t position) {
  const std::size_t offset = LocateIpHeader(link_type, {buffer, captured});
  if (offset == kFrameDropped) return std::nullopt;
  std::uint8_t* ip = buffer + offset;
  PrepareIpHeader(ip);
  const PacketView packet{ip, static_cast<std::uint16_t>(captured - offset)};
  return CountedFrame{packet, rules.MatchPacket(packet, frame_length, position)};
}

void FormatDebugLine(std::string& line, std::string_view name, const PacketView& packet,
                     std::uint16_t frame_length, MatchResult result) {
  line.clear();
  line += name;
  line += ": ";
  AppendIpv4Text(line, packet.SrcAddr());
  line += ':';
  AppendNumber(line, ntohs(packet.SrcPort()));
  line += " -> ";
  AppendIpv4Text(line, packet.DstAddr());
  line += ':';
  AppendNumber(line, ntohs(packet.DstPort()));
  line += " len: ";
  AppendNumber(line, packet.TotalLength());
  line += '/';
  AppendNumber(line, frame_length);
  line += " id: ";
  // The identification as it lies in the header, read little-endian.
  AppendNumber(line, packet.ip[5] * 256u + packet.ip[4]);
  line += ' ';
  line += ResultWord(result);
}

void CaptureThread(int position, RuleList& rules) {
  ThreadCount.fetch_add(1);
  const InterfaceEntry& entry = TheInterfaceTable.entries[static_cast<std::size_t>(position)];
  const std::string name = entry.name;
  const std::int32_t handle = entry.handle;
  const auto interface = static_cast<std::uint8_t>(position);
  std::array<std::uint8_t, kCaptureBufferSize> buffer{};  // reused for every frame
  std::string debug_line;
  debug_line.reserve(128);
  while (!StopFlag.load()) {
    std::uint16_t length = kCaptureBufferSize;
    std::uint16_t link_type = 0;
    std::uint16_t captured = 0;
    std::uint32_t reserved = 0;
    const std::uint32_t error =
        IpSpyRead(handle, buffer.data(), length, link_type, reserved, captured);
    if (error != kIpSpyOk) {
      PrintLine("IpSpyRead Error (" + name + "):" + std::to_string(error));
      std::this_thread::sleep_for(kReadErrorPause);
      continue;
    }
    const std::optional<CountedFrame> frame =
        CountFrame(rules, buffer.data(), captured, link_type, length, interface);
    if (frame && DebugMode) PrintDebugLine(debug_line, name, *frame, length);
  }
  ThreadCount.fetch_sub(1);
}

}  // namespace ferlux
