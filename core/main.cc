// ferlux: IP traffic accounting service. Thin entry point; start-up and
// shutdown live in core/service.cc.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/service.h"
#include "support/run_state.h"

int main(int argc, char** argv) {
  ferlux::ExeDir = ferlux::FindExeDir(argc > 0 ? argv[0] : nullptr);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = ferlux::RunService(args);
  std::fflush(stdout);
  // Workers are detached and may still run: end without static destructors.
  std::_Exit(status);
}
