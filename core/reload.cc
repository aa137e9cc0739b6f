/*
 * A reload reads the configuration file and the rules list into a Reading of its own, so a refusal
 * leaves the settings and rules in force untouched. ReloadRules copies settings and swaps the rule
 * set only once both files are acceptable. Counts survive by pairing: keys of the old and new
 * rules are matched, and the ledger gets the new set together with the old index each new rule
 * continues. TheInterfaceTable stays fixed throughout, so both lists' keys are built on the same
 * interfaces.
 */
#include "core/reload.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/control_thread.h"
#include "lexer/lexer.h"
#include "rules/rule.h"
#include "rules/rule_pairing.h"
#include "rules/rule_set.h"
#include "rules/rules_file.h"
#include "rules/shadow.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/run_state.h"

namespace ferlux {
namespace {

// What was read, and whether a start would have gone on with it.
struct Reading {
  // A key dropped from the file falls back to its default; it does not keep the value in force.
  Settings settings = DefaultSettings();
  InterfaceTable interfaces;
  RuleList rules;
  bool acceptable = false;
};

// Reads the files as -t does. The rules name the interfaces in force: a
// changed INTERFACE waits for the next start, and so do rules of its own.
Reading ReadFilesAgain() {
  Reading reading;
  const std::string& config_file = TheSettings.ConfigFile;
  PrintLine("Read config file: " + config_file + "...");
  const ConfigOutcome config =
      ReadConfigFileFor(config_file, reading.settings, reading.interfaces, LexerErrors::kReportAll);
  // The reading stays unacceptable here. After any other fault the rules are still read, so that
  // one reload prints the problems of both files.
  if (config == ConfigOutcome::kNotOpened) return reading;
  bool acceptable = config == ConfigOutcome::kRead;
  if (reading.interfaces.Count() == 0) {
    PrintLine("Interface(s) must be specified in \"" + config_file + "\"");
    acceptable = false;
  }
  // Reading a rules list sets the period start; a reload goes on with the
  // period.
  const std::string period_start = GetPeriodStart();
  const bool rules_read = ReadRulesFile(reading.settings.RulesFile, reading.rules,
                                        TheInterfaceTable, LexerErrors::kReportAll);
  SetPeriodStart(period_start);
  // Shadowed rules are only reported; they do not make the reading unacceptable.
  if (rules_read) ReportShadowedRules(reading.rules, TheInterfaceTable.Count());
  reading.acceptable = acceptable && rules_read;
  return reading;
}

// Order counts, since rules name interfaces by position: lan0, wan0 against wan0, lan0 is a
// change.
bool SameInterfaces(const InterfaceTable& a, const InterfaceTable& b) {
  if (a.Count() != b.Count()) return false;
  for (std::size_t i = 0; i < a.Count(); ++i) {
    if (a.entries[i].name != b.entries[i].name ||
        a.entries[i].receive_mode != b.entries[i].receive_mode) {
      return false;
    }
  }
  return true;
}

void WarnOfKeysForTheNextStart(const Reading& reading) {
  const Settings& fresh = reading.settings;
  const struct {
    const char* key;
    bool changed;
  } keys[] = {
      {"INTERFACE", !SameInterfaces(reading.interfaces, TheInterfaceTable)},
      {"PORT", fresh.Port != TheSettings.Port},
      {"BIND", fresh.Bind != TheSettings.Bind},
      {"METRICS", fresh.Metrics != TheSettings.Metrics},
      {"STATFILE", fresh.StatFile != TheSettings.StatFile},
  };
  for (const auto& key : keys) {
    if (key.changed) {
      PrintLine(std::string("Warning: ") + key.key + " changed: it takes effect at the next start");
    }
  }
}

// Copies just the keys a reload applies. Copying the others too would make TheSettings disagree
// with what is running, and the next reload would no longer warn of the difference.
void TakeSettings(const Settings& fresh) {
  TheSettings.RulesFile = fresh.RulesFile;
  TheSettings.SaveStatFreq = fresh.SaveStatFreq;
  TheSettings.StatHistoryCount = fresh.StatHistoryCount;
  TheSettings.Schedule = fresh.Schedule;
  TheSettings.MaxClients = fresh.MaxClients;
  MaxClientsInForce = fresh.MaxClients;
}

std::vector<PairingKey> KeysOf(const RuleList& rules) {
  std::vector<PairingKey> keys;
  keys.reserve(rules.Count());
  for (std::size_t n = 0; n < rules.Count(); ++n) {
    keys.push_back(PairingKeyOf(rules[n], TheInterfaceTable));
  }
  return keys;
}

}  // namespace

ReloadResult ReloadRules(Ledger& ledger) {
  Reading reading = ReadFilesAgain();
  if (!reading.acceptable) {
    PrintDatedLine("Reload refused: the rules in force are kept");
    return ReloadResult::kRefused;
  }
  WarnOfKeysForTheNextStart(reading);
  TakeSettings(reading.settings);

  // Taken before the swap, because the report after PutInForce still needs the old rules and their
  // byte counts.
  const CounterSnapshot before = ledger.Snapshot();
  const RuleList& in_force = before.rules_in_force->List();
  // One entry per new rule: the index of the old rule it continues, or nothing. With four old
  // rules and carried = {0, none, 2, 1, none}, kept becomes {true, true, true, false}: 3 kept, 5 -
  // 3 = 2 new, 4 - 3 = 1 removed. The sums need an old rule to be paired at most once.
  const std::vector<std::optional<std::size_t>> carried =
      PairRules(KeysOf(in_force), KeysOf(reading.rules));
  ledger.PutInForce(RuleSet::Compile(reading.rules), carried);

  std::vector<bool> kept(in_force.Count(), false);
  std::size_t kept_count = 0;
  for (const std::optional<std::size_t>& from : carried) {
    if (!from) continue;
    kept[*from] = true;
    ++kept_count;
  }
  PrintDatedLine("Rules reloaded from \"" + reading.settings.RulesFile + "\": " +
                 std::to_string(reading.rules.Count()) + " rules (" + std::to_string(kept_count) +
                 " kept, " + std::to_string(reading.rules.Count() - kept_count) + " new, " +
                 std::to_string(in_force.Count() - kept_count) + " removed)");
  for (std::size_t i = 0; i < in_force.Count(); ++i) {
    if (kept[i]) continue;
    const std::string& comment = in_force[i].Comment;
    PrintLine(NotCarriedLine(i, comment.empty() ? std::nullopt : std::optional(comment),
                             "the rules in force", before.rules[i].period_bytes));
  }
  return ReloadResult::kReloaded;
}

}  // namespace ferlux
