// Placeholder until the monitoring server lands.
#include "server/serv.h"

namespace ferlux {

bool StartServer(const RuleList&) { return true; }

}  // namespace ferlux
