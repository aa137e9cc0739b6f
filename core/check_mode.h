// The check of the files (ferlux -t [-C] [-W] [config file]): the
// configuration, the rules list and, with -C, the statistics file are read
// exactly as a start would read them, but every problem is reported rather
// than only the first, followed by the rules that can never count. Nothing
// is opened but those files: no interface, no port, no control signal.
// Meant to run before every restart, for example as a service unit's
// ExecStartPre=: it fails only for what would end a start, and prints the
// warnings a start would print (a rule that can never count, a statistics
// file whose comments differ) without failing, unless -W makes them fail.
#ifndef FERLUX_CORE_CHECK_MODE_H_
#define FERLUX_CORE_CHECK_MODE_H_

#include <string>
#include <vector>

#include "support/run_state.h"

namespace ferlux {

// Exit statuses of the check: the files would start, or something would
// end a start (or, with warnings_fail, was warned of): EX_CONFIG of
// sysexits.h.
inline constexpr int kExitCheckPassed = 0;
inline constexpr int kExitCheckFailed = 78;

// Checks config_file and the files it names; prints every problem, then
// "Configuration OK: N interfaces, M rules" or "Configuration check failed".
// Returns kExitCheckPassed or kExitCheckFailed.
// REQUIRES: settings hold the defaults; interfaces is empty.
int CheckFiles(const std::string& config_file, bool load_statistics, bool warnings_fail,
               Settings& settings, InterfaceTable& interfaces);

// The check for the command line args (after the program name), on the
// process's settings and interface table; announces the configuration file
// as a start does. Returns the exit status.
int RunCheckMode(const std::vector<std::string>& args);

}  // namespace ferlux

#endif  // FERLUX_CORE_CHECK_MODE_H_
