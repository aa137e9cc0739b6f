// The rules list of the capture tests: rule 0 counts the name service (UDP
// to port 53) from anywhere to anywhere, rule 1 the echo requests (ICMP type
// 8), with their link header when echo_with_link_header.
#ifndef FERLUX_TESTS_E2E_CAPTURE_RULES_H_
#define FERLUX_TESTS_E2E_CAPTURE_RULES_H_

#include <string>

namespace ferlux::testing {

inline std::string CaptureRules(bool echo_with_link_header) {
  return std::string(
             "RULE CALC\n"
             "  COMMENT name service\n"
             "  SRCADDR 0.0.0.0\n  SRCMASK 0.0.0.0\n  DSTADDR 0.0.0.0\n  DSTMASK 0.0.0.0\n"
             "  UDP *:53\n"
             "END\n"
             "RULE CALC\n"
             "  COMMENT echo requests\n"
             "  ICMP 0:8\n") +
         (echo_with_link_header ? "  CALCHDR Y\n" : "") + "END\n";
}

}  // namespace ferlux::testing

#endif  // FERLUX_TESTS_E2E_CAPTURE_RULES_H_
