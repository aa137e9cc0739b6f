// The configuration reader on arbitrary file contents: the input is split
// into the configuration file and a second file it may INCLUDE.
#include <cstddef>
#include <cstdint>
#include <set>

#include "core/config.h"
#include "fuzz/fuzz_support.h"
#include "support/run_state.h"

namespace ferlux::fuzz {
namespace {

// What a successful reading promises about the interface table.
void CheckInterfaceTable(const InterfaceTable& interfaces) {
  std::set<std::string> names;
  for (const InterfaceEntry& entry : interfaces.entries) {
    Check(entry.name.size() <= kMaxInterfaceNameLength, "interface name longer than 4");
    for (char c : entry.name) Check(c < 'A' || c > 'Z', "interface name not lower case");
    Check(names.insert(entry.name).second, "duplicate interface accepted");
    Check(entry.receive_mode >= 1 && entry.receive_mode <= 15, "receive mode outside 1..15");
  }
}

}  // namespace
}  // namespace ferlux::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ferlux;
  fuzz::StartReaderInput(data, size);
  Settings settings;
  InterfaceTable interfaces;
  const bool read = ReadConfigFile(fuzz::kMainFile, settings, interfaces);
  fuzz::Check(interfaces.Count() <= kMaxInterfaces, "more than 15 interfaces stored");
  if (read) {
    fuzz::CheckInterfaceTable(interfaces);
    fuzz::Check(settings.RulesFile.size() <= kMaxTextLength, "RulesFile longer than 255");
    fuzz::Check(settings.StatFile.size() <= kMaxTextLength, "StatFile longer than 255");
  }
  return 0;
}
