// The monitoring server: a TCP listener on the configured port, one session
// thread per client, and the command protocol (RULES, COMMENTS, STAT, STATE,
// QUIT) over the rules and their counters.
#ifndef FERLUX_SERVER_LISTENER_H_
#define FERLUX_SERVER_LISTENER_H_

#include "ledger/ledger.h"

namespace ferlux {

// Nothing to do and true when Port is 0. Otherwise prints "Server port: N",
// binds the listening socket (on the BIND address) and starts the listener thread; false after a
// failure, having printed its message.
bool StartServer(const Ledger& ledger);

}  // namespace ferlux

#endif  // FERLUX_SERVER_LISTENER_H_
