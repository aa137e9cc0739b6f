/*
 * Fills a Settings object and an interface table from a configuration file, one statement at a
 * time. ReadConfigFileFor opens the lexer and passes each statement to ReadStatement, which picks
 * the reader for its key. A reader either stores a complete valid value or reports through
 * lexer.Error and leaves the setting as it was; the readers return nothing, and the outcome is
 * asked of the lexer at the end. Keys absent from the file change nothing, so the caller puts the
 * defaults in first. A repeated key replaces the earlier value, while INTERFACE statements add up.
 */
#include "core/config.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <limits>

#include "core/command_line.h"
#include "lexer/lexer.h"
#include "metrics/metrics.h"
#include "metrics/web_config.h"
#include "support/console.h"
#include "support/text.h"

namespace ferlux {
namespace {

int DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'a' && c <= 'f')
    value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    value = c - 'A' + 10;
  // Letters get a value in either base and are refused here: 'a' is 10, which is not below base
  // 10. A character that is no digit at all keeps its -1.
  return value < base ? value : -1;
}

void ReadInterface(Lexer& lexer, InterfaceTable& interfaces) {
  const std::string_view value = lexer.Params();
  // Without a space the result is npos, and substr(0, npos) below takes the whole value as the
  // name.
  const std::size_t space = value.find(' ');
  const std::string_view name = value.substr(0, space);
  // A bad mode clears this instead of returning, so the name is still checked and one statement
  // can report both faults.
  bool ok = true;

  std::uint16_t mode = kDefaultReceiveMode;
  if (space != std::string_view::npos) {
    const auto number = ParseConfigInteger(TrimBlanks(value.substr(space + 1)));
    if (!number) {
      lexer.Error("Receive mode must be integer value");
      ok = false;
    } else if (*number < 1 || *number > 15) {
      // Tested before narrowing: 65537 is no mode 1.
      lexer.Error("Invalid receive mode value");
      ok = false;
    } else {
      mode = static_cast<std::uint16_t>(*number);
    }
  }

  if (name.size() > kMaxInterfaceNameLength) {
    lexer.Error("Invalid interface value");
    return;
  }
  // Names are compared and stored in lower case, so "ETH0" after "eth0" is a duplicate.
  const std::string lower = LowerCased(name);
  for (const InterfaceEntry& entry : interfaces.entries) {
    if (entry.name == lower) {
      lexer.Error("Duplicate interface");
      return;
    }
  }
  if (!ok) return;
  // Tested after the search for duplicates, so a repeated name is reported as such even when the
  // table is full.
  if (interfaces.Count() == kMaxInterfaces) {
    // Dropping an interface the operator configured would go unnoticed.
    lexer.Error("Too many interfaces (at most 15)");
    return;
  }
  InterfaceEntry entry;
  entry.name = lower;
  entry.receive_mode = mode;
  interfaces.entries.push_back(entry);
}

// RESET: the value read backwards in pairs of digits into minute, hour,
// day, month and year; a missing pair means any.
void ReadResetSchedule(Lexer& lexer, ResetSchedule& schedule) {
  const std::string& value = lexer.Params();
  // Index i counts characters from the right end, and i / 2 selects the field. For "0930", i = 0
  // and 1 give minute 0 + 10 * 3 = 30, i = 2 and 3 give hour 9 + 10 * 0 = 9, and day, month and
  // year become any.
  std::array<std::uint8_t, 5> bytes{};
  for (std::size_t i = 0; i < 10; ++i) {
    std::uint8_t& byte = bytes[i / 2];
    if (value.size() > i) {
      const char c = value[value.size() - 1 - i];
      if (c < '0' || c > '9') {
        lexer.Error("Invalid reset rule");
        return;
      }
      const auto digit = static_cast<std::uint8_t>(c - '0');
      // The right digit of a pair comes first and sets the units; the left one adds the tens. A
      // pair is at most 99, so it cannot be mistaken for kScheduleAny.
      if (i % 2 == 0)
        byte = digit;
      else
        byte = static_cast<std::uint8_t>(byte + 10 * digit);
    } else {
      // This also overwrites a units digit that has no partner: "930" means minute 30 of any hour,
      // and 9:30 has to be written "0930".
      byte = kScheduleAny;
    }
  }
  // Assigned only once the digits have passed, so a refused value leaves the former schedule
  // whole.
  schedule = {bytes[0], bytes[1], bytes[2], bytes[3], bytes[4]};
}

// An integer key: a value from min to the largest value of the setting's
// type, or the key's message through the lexer. A value past the setting's
// width is refused rather than cut to its low-order bits (PORT 65536 would
// be port 0, no server at all).
template <typename T>
void ReadInteger(Lexer& lexer, T& setting, const char* message, std::int64_t min) {
  const auto number = ParseConfigInteger(lexer.Params());
  // Compared in 64 bits so that the limit of an unsigned type is not turned negative. For a
  // setting of 32 bits the upper test cannot fail, and the range of ParseConfigInteger is the
  // limit.
  if (!number || *number < min || *number > std::int64_t{std::numeric_limits<T>::max()}) {
    lexer.Error(message);
    return;
  }
  setting = static_cast<T>(*number);
}

void ReadMetricsAddress(Lexer& lexer, std::string& setting) {
  const std::optional<std::string> address = ParseMetricsAddress(lexer.Params());
  if (!address) {
    lexer.Error("Invalid metrics address");
    return;
  }
  // What is kept is the result of the parser, not the text as written.
  setting = *address;
}

// The file is read here as well as when the endpoint starts, so that a
// fault in it stops the start (and fails a check) before anything runs.
void ReadMetricsConfig(Lexer& lexer, std::string& setting) {
  std::string error;
  // Only success matters here: the parsed content is dropped and the setting keeps just the path.
  if (!ReadWebConfig(lexer.Params(), error)) {
    lexer.Error("Invalid metrics web configuration: " + error);
    return;
  }
  setting = lexer.Params();
}

// A dotted IPv4 address in full: inet_addr's shorter forms ("10.1") would
// let a typing error bind somewhere unintended.
void ReadBindAddress(Lexer& lexer, std::uint32_t& setting) {
  in_addr address{};
  if (inet_pton(AF_INET, lexer.Params().c_str(), &address) != 1) {
    lexer.Error("Invalid bind address");
    return;
  }
  // The address stays in network byte order, as inet_pton delivers it.
  setting = address.s_addr;
}

// MAXHOSTS: 1 to 2^24, so that the slots of a rule fit in memory.
void ReadMaxHosts(Lexer& lexer, std::int32_t& setting) {
  // ReadInteger would not do here, since its only upper limit is the width of the type.
  constexpr std::int32_t kMostHosts = 1 << 24;
  const auto number = ParseConfigInteger(lexer.Params());
  if (!number || *number < 1 || *number > kMostHosts) {
    lexer.Error("Invalid MaxHosts value");
    return;
  }
  setting = *number;
}

// The repeat window's cap: at least a MiB, at most 16 GiB.
void ReadRepeatMemory(Lexer& lexer, std::int32_t& setting) {
  constexpr std::int32_t kMostMiB = 16384;
  const auto number = ParseConfigInteger(lexer.Params());
  if (!number || *number < 1 || *number > kMostMiB) {
    lexer.Error("Invalid repeat memory value");
    return;
  }
  setting = *number;
}

bool InstanceNameCharacter(char c) {
  // Plain ranges rather than isalnum, so the locale cannot admit further letters.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The name goes into file names under /dev/shm: nothing but the characters
// above, so that it can never name a path of its own.
void ReadInstanceName(Lexer& lexer, std::string& setting) {
  const std::string& name = lexer.Params();
  bool valid = !name.empty() && name.size() <= kMaxInstanceNameLength;
  // One bad character makes valid false for good; later ones cannot restore it.
  for (const char c : name) valid = valid && InstanceNameCharacter(c);
  if (!valid) {
    lexer.Error("Invalid instance name");
    return;
  }
  setting = name;
}

void ReadStatement(Lexer& lexer, Settings& settings, InterfaceTable& interfaces) {
  const std::string& key = lexer.Keyword();
  if (key == "INTERFACE") {
    ReadInterface(lexer, interfaces);
  } else if (key == "RULES") {
    // File names are stored without a look at the file; a wrong path shows only when the file is
    // opened.
    settings.RulesFile = lexer.Params();
  } else if (key == "STATFILE") {
    settings.StatFile = lexer.Params();
  } else if (key == "MAXCLIENTS") {
    // The last argument is the smallest value allowed: 0 for this key, but 1 for CLIENTIDLE and
    // the two thread counts.
    ReadInteger(lexer, settings.MaxClients, "Invalid MaxClients value", 0);
  } else if (key == "SAVESTATFREQ") {
    ReadInteger(lexer, settings.SaveStatFreq, "Invalid value of seconds", 0);
  } else if (key == "STATHISTORYCOUNT") {
    ReadInteger(lexer, settings.StatHistoryCount, "Invalid count value", 0);
  } else if (key == "RESET") {
    ReadResetSchedule(lexer, settings.Schedule);
  } else if (key == "PORT") {
    ReadInteger(lexer, settings.Port, "Invalid port value", 0);
  } else if (key == "METRICS") {
    ReadMetricsAddress(lexer, settings.Metrics);
  } else if (key == "METRICSCONFIG") {
    ReadMetricsConfig(lexer, settings.MetricsConfig);
  } else if (key == "BIND") {
    ReadBindAddress(lexer, settings.Bind);
  } else if (key == "MAXHOSTS") {
    ReadMaxHosts(lexer, settings.MaxHosts);
  } else if (key == "HOSTSTATFILE") {
    settings.HostStatFile = lexer.Params();
  } else if (key == "METRICSHOSTS") {
    ReadInteger(lexer, settings.MetricsHosts, "Invalid MetricsHosts value", 0);
  } else if (key == "REPEATMEMORY") {
    ReadRepeatMemory(lexer, settings.RepeatMemory);
  } else if (key == "CLIENTIDLE") {
    ReadInteger(lexer, settings.ClientIdle, "Invalid ClientIdle value", 1);
  } else if (key == "INSTANCE") {
    ReadInstanceName(lexer, settings.Instance);
  } else if (key == "CAPTURETHREADS") {
    ReadInteger(lexer, settings.CaptureThreads, "Invalid CaptureThreads value", 1);
  } else if (key == "ACCOUNTINGTHREADS") {
    ReadInteger(lexer, settings.AccountingThreads, "Invalid AccountingThreads value", 1);
  } else {
    // An unknown key is an error, so a misspelt one cannot leave a default in force unnoticed.
    lexer.Error("Identifier expected: " + lexer.KeywordAsWritten());
  }
}

}  // namespace

std::optional<std::int32_t> ParseConfigInteger(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // The sign comes before the "$" of a hexadecimal number: "-$10" is -16, while "$-10" fails
  // because "-" is no digit.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  }
  // Refuses an empty text and also a lone "+", "-" or "$", which would otherwise count as 0.
  if (text.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (char c : text) {
    const int digit = DigitValue(c, base);
    if (digit < 0) return std::nullopt;
    magnitude = magnitude * base + digit;
    // Tested after each digit, so the 64-bit product cannot overflow however long the text is.
    // 2^31 itself passes here because it is valid with a minus sign.
    if (magnitude > std::int64_t{1} << 31) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  // Refuses +2147483648, while -2147483648 is accepted. "$FFFFFFFF" has already failed above and
  // is not read as -1.
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

Settings DefaultSettings() {
  // Fields not assigned below keep the initial values of Settings. ExeDir has to be set before
  // this call, since the paths are built from it now.
  Settings settings;
  settings.RulesFile = ExeDir + "rules.lst";
  settings.StatFile = ExeDir + "ferlux.stat";
  settings.SaveStatFreq = 86400;
  settings.StatHistoryCount = 0;
  settings.Port = 0;
  return settings;
}

ConfigOutcome ReadConfigFileFor(const std::string& file_name, Settings& settings,
                                InterfaceTable& interfaces, LexerErrors errors) {
  // Recorded before the file is opened, so it holds the name even when opening fails.
  settings.ConfigFile = file_name;
  std::unique_ptr<Lexer> lexer = Lexer::Open(file_name, '#', errors);
  if (!lexer) return ConfigOutcome::kNotOpened;
  while (lexer->Next()) ReadStatement(*lexer, settings, interfaces);
  // After kFailed, settings and interfaces still hold what the valid statements stored, so a
  // caller that needs all or nothing should read into fresh objects.
  return lexer->Succeeded() ? ConfigOutcome::kRead : ConfigOutcome::kFailed;
}

bool ReadConfigFile(const std::string& file_name, Settings& settings, InterfaceTable& interfaces) {
  // A file that could not be opened and one with errors both become false here; callers that must
  // tell them apart use ReadConfigFileFor.
  return ReadConfigFileFor(file_name, settings, interfaces, LexerErrors::kStopAtFirst) ==
         ConfigOutcome::kRead;
}

std::string AnnouncedConfigFileName(const std::vector<std::string>& args) {
  bool named = false;
  std::string file_name = ConfigFileName(args, &named);
  // Printed before the file is opened, and only for a name given on the command line; the default
  // file is read without a message.
  if (named) PrintLine("Read config file: " + file_name + "...");
  return file_name;
}

bool ReadConfig(const std::vector<std::string>& args, Settings& settings,
                InterfaceTable& interfaces) {
  return ReadConfigFile(AnnouncedConfigFileName(args), settings, interfaces);
}

}  // namespace ferlux
