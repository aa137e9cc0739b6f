// The start of every target that reads files (config, check, rules,
// statistics, web_config): their input files go to a private directory of
// the process.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ferlux::fuzz::PrepareReaderProcess();
  return 0;
}
