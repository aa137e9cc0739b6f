// The check of the files (ferlux -t) on arbitrary contents: the input is
// split at 0xFF bytes into the configuration file, the rules list it uses
// and, when a second 0xFF is there, the statistics file loaded as with -C.
// Whatever the files hold, the check ends with status 0 or 78, and 0 only
// for files that a start reads without an error.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string_view>

#include "core/check_mode.h"
#include "core/config.h"
#include "fuzz/fuzz_support.h"
#include "rules/rule.h"
#include "rules/rules_file.h"
#include "support/run_state.h"

namespace ferlux::fuzz {
namespace {

constexpr char kStatisticsFile[] = "stat";

void WritePart(const char* name, std::string_view text) {
  std::ofstream file(name, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  Check(file.good(), "cannot write an input file");
}

// The part of text up to the next 0xFF byte; text then starts behind it.
std::string_view TakePart(std::string_view& text, bool* ended_by_separator) {
  const std::size_t end = text.find('\xff');
  const std::string_view part = text.substr(0, end);
  *ended_by_separator = end != std::string_view::npos;
  text.remove_prefix(*ended_by_separator ? end + 1 : text.size());
  return part;
}

}  // namespace
}  // namespace ferlux::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ferlux;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool more = false;
  fuzz::WritePart(fuzz::kMainFile, fuzz::TakePart(input, &more));
  fuzz::WritePart(fuzz::kIncludedFile, fuzz::TakePart(input, &more));
  const bool load_statistics = more;
  fuzz::WritePart(fuzz::kStatisticsFile, input);

  ResetRunState();
  Settings settings;
  settings.RulesFile = fuzz::kIncludedFile;
  settings.StatFile = fuzz::kStatisticsFile;
  InterfaceTable interfaces;
  const int status = CheckFiles(fuzz::kMainFile, load_statistics, false, settings, interfaces);
  fuzz::Check(status == kExitCheckPassed || status == kExitCheckFailed,
              "the check ended with a status other than 0 or 78");
  if (status == kExitCheckPassed) {
    // What passed the check must start: the same files read as a start does.
    Settings again;
    again.RulesFile = fuzz::kIncludedFile;
    InterfaceTable interfaces_again;
    fuzz::Check(ReadConfigFile(fuzz::kMainFile, again, interfaces_again),
                "the check passed a configuration the start refuses");
    RuleList rules;
    fuzz::Check(ReadRulesFile(again.RulesFile, rules, interfaces_again),
                "the check passed a rules list the start refuses");
    fuzz::Check(interfaces_again.Count() > 0,
                "the check passed a configuration without interfaces");
  }
  return 0;
}
