// The program's base exception class: every exception the service raises
// itself derives from it, so that one handler can tell them from the
// standard library's.
#ifndef FERLUX_SUPPORT_ERROR_H_
#define FERLUX_SUPPORT_ERROR_H_

#include <stdexcept>

namespace ferlux {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_ERROR_H_
