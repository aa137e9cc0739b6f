// A reload while counting (-S RELOAD, SIGHUP): the configuration file and
// the rules list are read again with every check of -t. On anything that
// would end a start the problems are printed, then
//   24/12/2026 13:05:00 Reload refused: the rules in force are kept
// and nothing changes. Otherwise the new rules are put in force between two
// packets, each carrying the counts of the rule in force it is paired with
// (rules/rule_pairing.h), and the service prints
//   24/12/2026 13:05:00 Rules reloaded from "r.lst": 5 rules (3 kept, 2 new, 1 removed)
// with one line for each rule in force whose counts are not carried.
// Taken at reload: the rules list (and the RULES name), SAVESTATFREQ,
// STATHISTORYCOUNT, RESET and MAXCLIENTS; a changed INTERFACE (or receive
// mode), PORT, BIND, METRICS or STATFILE waits for the next start, with
//   Warning: INTERFACE changed: it takes effect at the next start
#ifndef FERLUX_CORE_RELOAD_H_
#define FERLUX_CORE_RELOAD_H_

#include "ledger/ledger.h"

namespace ferlux {

enum class ReloadResult { kReloaded, kRefused };

// Runs on the control thread, the only writer of the settings it takes.
// REQUIRES: the counting core runs (its writer takes the new rule set).
ReloadResult ReloadRules(Ledger& ledger);

}  // namespace ferlux

#endif  // FERLUX_CORE_RELOAD_H_
