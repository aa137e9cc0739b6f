// The service's life: start-up in its fixed order, the idle loop, the
// console interrupt and the shutdown wait.
#ifndef FERLUX_CORE_SERVICE_H_
#define FERLUX_CORE_SERVICE_H_

#include <string>
#include <vector>

namespace ferlux {

// The directory of the executable ending with one "/", from /proc/self/exe,
// or from argv0 when that cannot be read.
std::string FindExeDir(const char* argv0);

// Runs the whole service for the given arguments (after the program name).
// Returns when the process is to end, with its exit status (exit_status.h):
// kExitOk after a stop or a command line that ended the process as asked,
// with -t the status of the check of the files,
// else the status of what failed. The instance lock and the control signals
// this process made are removed by then.
int RunService(const std::vector<std::string>& args);

}  // namespace ferlux

#endif  // FERLUX_CORE_SERVICE_H_
