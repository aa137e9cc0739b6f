// A captured frame of any link type through decoding, preparation, matching
// against a fixed rules list and the debug line.
//
// Input: byte 0 chooses the link type (0..5: the decoded ones, any other
// value is taken as the link type itself), byte 1 the receiving interface,
// bytes 2-3 the length on the wire, the rest is the captured frame.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capture_thread.h"
#include "capture/ipspy.h"
#include "fuzz/fuzz_support.h"
#include "rules/rule.h"
#include "support/run_state.h"

namespace {

constexpr std::array<std::uint16_t, 6> kDecodedLinkTypes = {
    ferlux::kLinkRawIp, ferlux::kLinkEthernet,       ferlux::kLinkTokenRing,
    ferlux::kLinkPpp,   ferlux::kLinkPppAlternative, ferlux::kLinkSlip,
};
constexpr std::size_t kHeaderBytes = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ferlux;
  if (size < kHeaderBytes) return 0;
  const std::uint16_t link_type =
      data[0] < kDecodedLinkTypes.size() ? kDecodedLinkTypes[data[0]] : data[0];
  const auto position = static_cast<std::uint8_t>(data[1] % fuzz::FixedInterfaces().Count());
  const auto frame_length = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
  const std::size_t captured = std::min<std::size_t>(size - kHeaderBytes, kCaptureBufferSize);
  // Exactly the captured bytes, so that reading one byte past them is caught.
  std::vector<std::uint8_t> buffer(data + kHeaderBytes, data + kHeaderBytes + captured);

  ResetRunState();
  RuleList rules;
  fuzz::AppendFixedRules(rules);
  rules.CreateRing(IdRingSize);

  const std::optional<CountedFrame> frame =
      CountFrame(rules, buffer.data(), static_cast<std::uint16_t>(captured), link_type,
                 frame_length, position);
  if (!frame) return 0;
  const PacketView& packet = frame->packet;
  fuzz::Check(packet.captured >= kPacketViewMinimum, "decoded packet shorter than 24 bytes");
  fuzz::Check(
      packet.ip >= buffer.data() && packet.ip + packet.captured == buffer.data() + buffer.size(),
      "packet view does not end where the captured bytes end");
  fuzz::Check(frame->result != MatchResult::kSkipped, "the first packet was taken as a repeat");
  const std::vector<std::uint64_t> expected =
      fuzz::ModelAdditions(rules, packet, frame_length, position);
  bool any_rule = false;
  for (std::size_t n = 0; n < rules.Count(); ++n) {
    fuzz::Check(rules.ReadCounter(n).value == expected[n], "a counter differs from the model");
    // A matching rule may add 0 (a total length of 0); the result still says counted.
    any_rule = any_rule || expected[n] != 0;
  }
  if (any_rule) fuzz::Check(frame->result == MatchResult::kCounted, "counted but not reported");
  fuzz::Check(rules.MatchPacket(packet, frame_length, position) == MatchResult::kSkipped,
              "the same packet twice was not taken as a repeat");

  std::string line;
  FormatDebugLine(line, fuzz::FixedInterfaces().entries[position].name, packet, frame_length,
                  frame->result);
  fuzz::Check(!line.empty(), "empty debug line");
  return 0;
}
