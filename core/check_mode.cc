#include "core/check_mode.h"

#include "core/config.h"
#include "core/host_statistics.h"
#include "lexer/lexer.h"
#include "rules/rule.h"
#include "rules/rules_file.h"
#include "rules/shadow.h"
#include "rules/statistics.h"
#include "support/console.h"

namespace ferlux {

int CheckFiles(const std::string& config_file, bool load_statistics, bool warnings_fail,
               Settings& settings, InterfaceTable& interfaces) {
  const ConfigOutcome config =
      ReadConfigFileFor(config_file, settings, interfaces, LexerErrors::kReportAll);
  // Without the configuration the other files' names are unknown: reading
  // the defaults would only add problems that are not there.
  if (config == ConfigOutcome::kNotOpened) {
    PrintLine("Configuration check failed", Priority::kError);
    return kExitCheckFailed;
  }
  // What would end a start, and what a start only warns of.
  bool clean = config == ConfigOutcome::kRead;
  if (interfaces.Count() == 0) {
    // What the start would stop at once the files were read.
    PrintLine("Interface(s) must be specified in \"" + config_file + "\"", Priority::kError);
    clean = false;
  }

  RuleList rules;
  const bool rules_read =
      ReadRulesFile(settings.RulesFile, rules, interfaces, LexerErrors::kReportAll);
  clean = clean && rules_read;
  bool warned = false;
  if (load_statistics) {
    // No file yet is the first start of a period, which a start goes on
    // from; warnings a start prints and goes on.
    const StatisticsReading reading =
        ReadStatistics(settings.StatFile, rules, LexerErrors::kReportAll, interfaces);
    if (reading == StatisticsReading::kFailed) clean = false;
    if (reading == StatisticsReading::kWarned) warned = true;
  }
  if (load_statistics && HasHostRules(rules) && !ReadHostStatistics(settings.HostStatFileName())) {
    clean = false;
  }
  // The rules of a list with errors are not those the operator meant; what
  // they shadow would only mislead.
  if (rules_read && ReportShadowedRules(rules, interfaces.Count()) > 0) warned = true;

  if (!clean || (warned && warnings_fail)) {
    PrintLine("Configuration check failed", Priority::kError);
    return kExitCheckFailed;
  }
  PrintLine("Configuration OK: " + std::to_string(interfaces.Count()) + " interfaces, " +
            std::to_string(rules.Count()) + " rules");
  return kExitCheckPassed;
}

int RunCheckMode(const std::vector<std::string>& args) {
  const std::string config_file = AnnouncedConfigFileName(args);
  return CheckFiles(config_file, LoadStatAtStart, WarningsFail, TheSettings, TheInterfaceTable);
}

}  // namespace ferlux
