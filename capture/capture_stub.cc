// Placeholder until the capture library lands.
#include <pcap/pcap.h>

#include "capture/capture.h"
#include "support/console.h"
#include "support/run_state.h"

namespace ferlux {

int IpSpyVersion(std::string& text) {
  text = pcap_lib_version();
  return 0;
}

bool StartCapture(RuleList&) {
  if (TheInterfaceTable.Count() == 0) {
    PrintLine("Interface(s) must be specifed");
    return false;
  }
  return true;
}

}  // namespace ferlux
