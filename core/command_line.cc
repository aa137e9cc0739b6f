/*
 * Interprets the arguments in two stages. A first argument of -S, -? or -H is dealt with at once
 * and ends the process with a status; otherwise the arguments are walked as run options that set
 * process-wide flags. A configuration file name is only accepted there, not stored: ConfigFileName
 * picks it out of the same arguments. For -S the named configuration is read first, because it
 * says which instance the signal is for.
 */
#include "core/command_line.h"

#include <array>
#include <charconv>
#include <string_view>
#include <utility>

#include "core/config.h"
#include "core/control_client.h"
#include "support/console.h"
#include "support/control_signal.h"
#include "support/exit_status.h"
#include "support/instance_lock.h"
#include "support/owned_file.h"
#include "support/run_state.h"
#include "support/text.h"

namespace ferlux {
namespace {

constexpr std::string_view kUsageHead =
    "usage: ferlux [[-C, -D, -B<n>, -t, -W, config file], -?, -S CMD [config file], -Q [-j] "
    "[config file]]";
constexpr std::string_view kUsageBody =
    "where\r\n-C - read starting statistics from StatFile\r\n-D - debug mode\r\n"
    "-B<n> - accepted (1..64) and ignored: repeats are found by capture time\r\n"
    "-t - check the config file, the rules list and (with -C) StatFile, "
    "report every problem and exit\r\n"
    "-W - with -t: warnings fail the check too\r\n"
    "-S - send signal (to the INSTANCE of config file, when one is named)\r\n"
    "CMD:\r\n  Stop - stop ferlux\r\n"
    "  GetStat - save statistics directly\r\n  Reset - set all rules to zero\r\n"
    "  Reload - read the config file and the rules list again\r\n"
    "-Q - print the running service's counters (-j: as JSON)\r\n"
    "-?, -H - this info\r\nconfig file - define config file, by default, ferlux.cfg "
    "from the directory where ferlux is placed is used.";

// The names are in upper case because SendCommand upper-cases the argument before comparing, so
// "-s reload" works too.
constexpr std::array<std::pair<std::string_view, ControlSignal>, 4> kCommands = {{
    {"STOP", ControlSignal::kStop},
    {"GETSTAT", ControlSignal::kGetStat},
    {"RESET", ControlSignal::kReset},
    {"RELOAD", ControlSignal::kReload},
}};

// The instance that "-S COMMAND [config]" addresses: the configuration's
// INSTANCE, the unnamed one without a configuration. nullopt when the
// configuration cannot be read (its error is printed).
std::optional<std::string> AddressedInstance(const std::vector<std::string>& args) {
  if (args.size() <= 2) return std::string();
  // Read into local objects, so the process's own settings stay untouched. The whole file has to
  // be valid, not just its INSTANCE line, or no signal is sent.
  Settings settings;
  InterfaceTable interfaces;
  if (!ReadConfigFile(args[2], settings, interfaces)) return std::nullopt;
  return settings.Instance;
}

int SendCommand(const std::vector<std::string>& args) {
  // With no word after -S the command is empty, matches no entry and ends in the usage error
  // below.
  const std::string command = args.size() > 1 ? UpperCased(args[1]) : std::string();
  for (const auto& [name, signal] : kCommands) {
    if (command != name) continue;
    const std::optional<std::string> instance = AddressedInstance(args);
    if (!instance) return kExitConfig;
    return SendCommandAndWait(signal, *instance);
  }
  PrintLine("Invalid command (type ferlux.exe -?)", Priority::kError);
  return kExitUsage;
}

// True when the whole text after "-B" is a number of 1..64.
bool IsRingSize(std::string_view text) {
  int value = 0;
  // from_chars stops at the first character that is no digit without reporting an error, so "8k"
  // would pass as 8 but for the test of end.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 1 &&
         value <= kMaxIdRingSize;
}

}  // namespace

void PrintUsage() {
  PrintLine(kUsageHead);
  PrintLine(kUsageBody);
}

std::optional<int> ParseCommandLine(const std::vector<std::string>& args) {
  if (!args.empty()) {
    const std::string first = UpperCased(args[0]);
    // Looked for in first place only: in "-D -?" the -? reaches the loop below, which prints the
    // usage too but returns kExitUsage instead of kExitOk.
    if (first == "-S") return SendCommand(args);
    if (first == "-?" || first == "-H") {
      PrintUsage();
      return kExitOk;
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string arg = UpperCased(args[i]);
    const bool last = i + 1 == args.size();
    if (arg == "-C") {
      LoadStatAtStart = true;
    } else if (arg == "-D") {
      DebugMode = true;
    } else if (arg == "-T") {
      CheckMode = true;
    } else if (arg == "-W") {
      WarningsFail = true;
    } else if (arg.size() > 2 && arg.starts_with("-B")) {
      // The number is checked but not kept. A bare "-B" does not get here and is refused as an
      // unknown option.
      if (!IsRingSize(std::string_view(arg).substr(2))) {
        PrintUsage();
        return kExitUsage;
      }
    } else if (!last || arg.starts_with("-")) {
      // A word without "-" is taken as the configuration file only in last place, so "my.cfg -D"
      // is refused while "-D my.cfg" is accepted.
      PrintUsage();
      return kExitUsage;
    }
  }
  return std::nullopt;
}

std::string ConfigFileName(const std::vector<std::string>& args, bool* named) {
  *named = !args.empty() && !args.back().starts_with("-");
  // ExeDir is joined without a separator, so it has to end with one.
  return *named ? args.back() : ExeDir + "ferlux.cfg";
}

}  // namespace ferlux
