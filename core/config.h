// The configuration file: one "KEY value" statement per line (INTERFACE,
// RULES, STATFILE, MAXCLIENTS, SAVESTATFREQ, STATHISTORYCOUNT, RESET, PORT,
// METRICS, METRICSCONFIG, BIND, CLIENTIDLE, INSTANCE, MAXHOSTS, HOSTSTATFILE,
// METRICSHOSTS),
// read through the lexer into the settings and the interface table.
#ifndef FERLUX_CORE_CONFIG_H_
#define FERLUX_CORE_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lexer/lexer.h"
#include "support/run_state.h"

namespace ferlux {

// The settings before a configuration file is read: the files beside the
// executable, a save a day, no history copies, no port.
Settings DefaultSettings();

// Chooses the file from the command line arguments (printing
// "Read config file: <name>..." when one is named), reads it into settings
// and interfaces, and returns true iff it was opened and no error was
// reported.
bool ReadConfig(const std::vector<std::string>& args, Settings& settings = TheSettings,
                InterfaceTable& interfaces = TheInterfaceTable);

// Reads the given file; the work of ReadConfig once the name is chosen.
// Records the name in settings.ConfigFile.
bool ReadConfigFile(const std::string& file_name, Settings& settings, InterfaceTable& interfaces);

// The configuration file ReadConfig reads for these arguments, after
// printing "Read config file: <name>..." when one is named.
std::string AnnouncedConfigFileName(const std::vector<std::string>& args);

// How reading the configuration ended.
enum class ConfigOutcome {
  kRead,       // no error reported
  kFailed,     // opened, one or more errors reported
  kNotOpened,  // the "Error open" line was printed
};

// ReadConfigFile with the lexer's error mode chosen by the caller.
ConfigOutcome ReadConfigFileFor(const std::string& file_name, Settings& settings,
                                InterfaceTable& interfaces, LexerErrors errors);

// The integer syntax of the configuration: leading spaces, an optional sign,
// then decimal digits or "$" and hex digits, nothing after; the value must
// fit a signed 32-bit integer.
std::optional<std::int32_t> ParseConfigInteger(std::string_view text);

}  // namespace ferlux

#endif  // FERLUX_CORE_CONFIG_H_
