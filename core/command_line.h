// The command line: run options (-C, -D, -B<n>, -t for the check of the
// files, -W to make its warnings fail it), the configuration file as the last argument, the usage
// text (-? and -H), and -S STOP|GETSTAT|RESET, which posts a control signal to the running instance
// and ends.
#ifndef FERLUX_CORE_COMMAND_LINE_H_
#define FERLUX_CORE_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <vector>

namespace ferlux {

// args are the arguments after the program name. Sets LoadStatAtStart,
// DebugMode, CheckMode and WarningsFail, prints what the command line itself prints,
// and returns the exit status when the process must end now: kExitOk after -?, -H or a posted -S
// command, kExitUsage after a command line that is not understood, kExitUnavailable after "Ferlux
// is not running.". No value: the service starts.
std::optional<int> ParseCommandLine(const std::vector<std::string>& args);

// Prints the usage text: two writes, each ended by CR LF.
void PrintUsage();

// The configuration file: the last argument when there is one and it does
// not begin with "-" (then *named is true), else ExeDir + "ferlux.cfg".
std::string ConfigFileName(const std::vector<std::string>& args, bool* named);

}  // namespace ferlux

#endif  // FERLUX_CORE_COMMAND_LINE_H_
