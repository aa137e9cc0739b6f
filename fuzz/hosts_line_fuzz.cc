// The value of a HOSTS line on arbitrary text; an accepted value must make
// a host table whose host texts read back as the same hosts, for hosts made
// from the rest of the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ledger/host_table.h"
#include "rules/rule_parsers.h"
#include "support/siphash.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ferlux;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = std::min(input.find('\n'), input.size());
  HostsLine line;
  if (!ParseHosts(input.substr(0, end), line).empty()) return 0;
  const unsigned bits = line.network.IsIpv6() ? 128 : 32;
  fuzz::Check(line.prefix <= line.host_prefix && line.host_prefix <= bits, "prefixes out of order");
  for (unsigned bit = line.prefix; bit < bits; ++bit) {
    fuzz::Check((line.network.bytes[bit / 8] & (0x80 >> (bit % 8))) == 0, "network not masked");
  }
  // Dense tables of 2^16 slots are too slow to build for every input.
  if (line.host_prefix - line.prefix > 12 && line.host_prefix - line.prefix <= 16) return 0;
  HostTable table(line, 3, ProcessSipKey());
  // The rest of the input as packets: 16 bytes of source, 16 of destination.
  const std::string_view rest = input.substr(std::min(end + 1, input.size()));
  Packet packet;
  packet.family = line.network.family;
  for (std::size_t at = 0; at + 32 <= rest.size() && at < 32 * 64; at += 32) {
    for (std::size_t i = 0; i < 16; ++i) {
      packet.src[i] = static_cast<std::uint8_t>(rest[at + i]);
      packet.dst[i] = static_cast<std::uint8_t>(rest[at + 16 + i]);
    }
    // The network's own addresses, so that hosts are found.
    for (std::size_t i = 0; i < 8 && i < bits / 8; ++i) {
      if (at % 64 == 0) packet.src[i] = line.network.bytes[i];
    }
    table.Add(packet, 100);
  }
  std::vector<std::uint64_t> words(table.WordCount());
  table.CopyWords(words);
  std::uint64_t packets = 0;
  for (const HostRow& row : table.Rows(words, nullptr)) {
    packets += row.period[kSentPackets] + row.period[kReceivedPackets];
    if (row.other) continue;
    const std::optional<HostKey> key = table.KeyOfText(table.HostText(row));
    fuzz::Check(key.has_value() && *key == row.key, "a host text does not read back");
  }
  fuzz::Check(packets <= 2 * 64, "more host packets than packets");
  return 0;
}
