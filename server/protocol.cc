#include "server/protocol.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "packet/decode.h"
#include "rules/rule_text.h"
#include "server/mask.h"
#include "server/memory_figures.h"
#include "server/session.h"
#include "support/byte_counter.h"
#include "support/clock.h"
#include "support/text.h"

namespace ferlux {
namespace {

enum class Command : std::uint8_t { kRules, kComments, kStat, kState, kQuit, kHosts, kCounts };

struct CommandName {
  Command command;
  std::string_view name;
};

// Searched in this order: the first name that starts with the typed word
// wins, which is what makes "S" mean STAT and "" mean RULES.
// Later commands come last, so that every word that selected a command
// before still selects it.
constexpr std::array<CommandName, 7> kCommands = {{
    {Command::kRules, "RULES"},
    {Command::kComments, "COMMENTS"},
    {Command::kStat, "STAT"},
    {Command::kState, "STATE"},
    {Command::kQuit, "QUIT"},
    {Command::kHosts, "HOSTS"},
    {Command::kCounts, "COUNTS"},
}};

// Hosts a HOSTS reply shows of each rule unless told.
constexpr std::size_t kDefaultTopHosts = 10;

constexpr std::string_view kCommentKeyword = "COMMENT";
constexpr std::string_view kNumberKeyword = "NUMBER";
constexpr char kEndByte[] = {'\0'};

std::size_t SkipSpaces(std::string_view text, std::size_t position) {
  while (position < text.size() && text[position] == ' ') ++position;
  return position;
}

// Splits text at its first space into the word before it and the rest after
// the spaces that follow (empty when nothing follows).
void SplitWord(std::string_view text, std::string_view& word, std::string_view& rest) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) {
    word = text;
    rest = {};
    return;
  }
  word = text.substr(0, space);
  rest = text.substr(SkipSpaces(text, space));
}

const CommandName* FindCommand(std::string_view word) {
  for (const CommandName& entry : kCommands) {
    if (entry.name.starts_with(word)) return &entry;
  }
  return nullptr;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The filter of one RULES, COMMENTS or STAT command: at most one of the two.
struct RuleFilter {
  Mask mask;           // COMMENT: null for no mask
  NumberList numbers;  // NUMBER: empty for no list
};

// Raises EParamError for a keyword other than COMMENT and NUMBER or a
// malformed NUMBER value.
RuleFilter ParseFilter(std::string_view parameter) {
  std::string_view keyword;
  std::string_view value;
  SplitWord(parameter, keyword, value);
  RuleFilter filter;
  if (keyword == kCommentKeyword) {
    filter.mask = BuildMask(value);
  } else if (keyword == kNumberKeyword) {
    filter.numbers = ParseNumberList(value);
  } else {
    throw EParamError();
  }
  return filter;
}

bool NumberSelected(const NumberList& numbers, std::size_t rule_number) {
  const auto n = static_cast<std::int32_t>(rule_number);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::uint32_t entry = numbers[i];
    if ((entry & kRangeStart) == 0) {
      if (static_cast<std::int32_t>(entry) == n) return true;
      continue;
    }
    if (i + 1 == numbers.size()) break;  // ParseNumberList never leaves one
    const auto first = static_cast<std::int32_t>(entry & ~kRangeStart);
    const auto last = static_cast<std::int32_t>(numbers[++i]);
    if (first <= n && n <= last) return true;
  }
  return false;
}

bool RuleSelected(const RuleFilter& filter, std::size_t rule_number, const std::string& comment) {
  if (filter.mask) {
    if (comment.empty()) return false;
    std::string upper = comment;
    UpperCaseInPlace(upper);
    return MatchMask(filter.mask.get(), std::string_view(upper));
  }
  if (!filter.numbers.empty()) return NumberSelected(filter.numbers, rule_number);
  return true;
}

std::string RulePiece(Command command, const RuleSet& rules, std::size_t n, ByteCounter counter,
                      const InterfaceTable& interfaces) {
  switch (command) {
    case Command::kRules:
      return FullRuleText(rules[n], n, counter, interfaces);
    case Command::kComments:
      return ShortRuleText(rules[n], n, counter);
    default:
      return CounterLine(n, counter);
  }
}

std::string EchoLine(std::string_view name) {
  return "Command: " + std::string(name) + " Tick: " + std::to_string(UptimeMs() / 1000) + " " +
         PeriodLine();
}

// The memory and connection lines, then one line per interface with its
// frames not decoded by reason: "Frames not decoded on lan0: link_type 0,
// not_ip 3, too_short 0, truncated_ipv6 0".
std::string StateText(const Ledger& ledger, const InterfaceTable& interfaces) {
  const MemoryFigures memory = ReadMemoryFigures();
  std::string text = "Memory used: " + std::to_string(memory.used) + " bytes\r\n" +
                     "Memory available: " + std::to_string(memory.available) + " bytes\r\n" +
                     "Users connected: " + std::to_string(UsersConnected.load()) + "\r\n";
  const CounterSnapshot counts = ledger.Snapshot();
  for (std::size_t i = 0; i < counts.interfaces.size() && i < interfaces.Count(); ++i) {
    text += "Frames not decoded on " + interfaces.entries[i].name + ":";
    const char* separator = " ";
    for (const DropReason reason : kDropReasons) {
      text += separator;
      text += DropReasonName(reason);
      text += ' ';
      text += std::to_string(counts.interfaces[i].undecoded[static_cast<std::size_t>(reason)]);
      separator = ", ";
    }
    text += "\r\n";
  }
  return text;
}

// A piece longer than one send is sent whole, kReplyPieceSize bytes at a
// time, each followed by the wait for room: a cut rule would be a corrupted
// reply.
void SendPiece(Connection& connection, std::string_view piece) {
  do {
    const std::string_view part = piece.substr(0, kReplyPieceSize);
    connection.Send(part);
    connection.WaitWritable();
    piece.remove_prefix(part.size());
  } while (!piece.empty());
}

// The filter a reply's parameter names (every rule without one); nullopt
// when the parameter is malformed.
std::optional<RuleFilter> FilterOfParameter(std::string_view parameter) {
  if (parameter.empty()) return RuleFilter{};
  try {
    return ParseFilter(parameter);
  } catch (const EParamError&) {
    return std::nullopt;
  }
}

// RULES, COMMENTS and STAT. False when the parameter was malformed: the
// client then has the echo line and nothing more.
bool SendRuleReply(Connection& connection, const CommandName& command, std::string_view parameter,
                   const Ledger& ledger, const InterfaceTable& interfaces) {
  connection.Send(EchoLine(command.name));
  const std::optional<RuleFilter> filter = FilterOfParameter(parameter);
  if (!filter) return false;
  // One reading of every counter: the reply shows one moment.
  const CounterSnapshot counters = ledger.Snapshot();
  const RuleSet& rules = *counters.rules_in_force;
  for (std::size_t n = 0; n < rules.Count(); ++n) {
    if (RuleSelected(*filter, n, rules[n].Comment)) {
      const ByteCounter counter{counters.rules[n].period_bytes};
      SendPiece(connection, RulePiece(command.command, rules, n, counter, interfaces));
    }
  }
  return true;
}

// "rule 0 calc Bytes 10 Packets 1 TotalBytes 30 TotalPackets 3 Comment all"
// (no Comment item for a rule without one) and CR LF.
std::string CountsLine(const Rule& rule, std::size_t n, const RuleCounts& counts) {
  std::string line = "rule " + std::to_string(n) + (rule.IsCalc() ? " calc" : " deny") + " Bytes " +
                     std::to_string(counts.period_bytes) + " Packets " +
                     std::to_string(counts.period_packets) + " TotalBytes " +
                     std::to_string(counts.total_bytes) + " TotalPackets " +
                     std::to_string(counts.total_packets);
  if (!rule.Comment.empty()) line += " Comment " + rule.Comment;
  return line + "\r\n";
}

// The parameters of HOSTS: "[rule|*] [n|ALL]".
struct HostsRequest {
  std::optional<std::size_t> rule;                    // none: every HOSTS rule
  std::optional<std::size_t> top = kDefaultTopHosts;  // none: every host, by address
};

std::optional<std::size_t> Decimal(std::string_view word) {
  if (word.empty() || word.size() > 9) return std::nullopt;
  std::size_t value = 0;
  for (char c : word) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// Raises EParamError for anything but the two optional words.
HostsRequest ParseHostsRequest(std::string_view parameter) {
  HostsRequest request;
  std::string_view first;
  std::string_view second;
  SplitWord(parameter, first, second);
  if (!first.empty() && first != "*") {
    request.rule = Decimal(first);
    if (!request.rule) throw EParamError();
  }
  if (!second.empty()) {
    if (second == "ALL") {
      request.top.reset();
    } else {
      request.top = Decimal(second);
      if (!request.top) throw EParamError();
    }
  }
  return request;
}

// "rule 3 Hosts 12" and CR LF, then one line per host shown:
// "  192.168.1.5 SentBytes 1200 SentPackets 10 ReceivedBytes 6400
// ReceivedPackets 50" (one line), the top hosts by sent plus received bytes.
std::string HostsPiece(const HostTable& table, std::size_t n, std::vector<HostRow> rows,
                       std::optional<std::size_t> top) {
  std::string piece =
      "rule " + std::to_string(n) + " Hosts " + std::to_string(rows.size()) + "\r\n";
  if (top) {
    std::stable_sort(rows.begin(), rows.end(), [](const HostRow& a, const HostRow& b) {
      return a.PeriodBytes() > b.PeriodBytes();
    });
    if (rows.size() > *top) rows.resize(*top);
  }
  for (const HostRow& row : rows) {
    piece += "  " + table.HostText(row) + " SentBytes " + std::to_string(row.period[kSentBytes]) +
             " SentPackets " + std::to_string(row.period[kSentPackets]) + " ReceivedBytes " +
             std::to_string(row.period[kReceivedBytes]) + " ReceivedPackets " +
             std::to_string(row.period[kReceivedPackets]) + "\r\n";
  }
  return piece;
}

bool SendHostsReply(Connection& connection, std::string_view parameter, const Ledger& ledger) {
  connection.Send(EchoLine("HOSTS"));
  HostsRequest request;
  try {
    request = ParseHostsRequest(parameter);
  } catch (const EParamError&) {
    return false;
  }
  const CounterSnapshot counters = ledger.Snapshot(WithHosts::kYes);
  for (std::size_t n = 0; n < counters.host_tables.size(); ++n) {
    const HostTable* table = counters.host_tables[n].get();
    if (table == nullptr || (request.rule && *request.rule != n)) continue;
    SendPiece(connection, HostsPiece(*table, n, counters.hosts[n], request.top));
  }
  return true;
}

bool SendCountsReply(Connection& connection, std::string_view parameter, const Ledger& ledger) {
  connection.Send(EchoLine("COUNTS"));
  const std::optional<RuleFilter> filter = FilterOfParameter(parameter);
  if (!filter) return false;
  const CounterSnapshot counters = ledger.Snapshot();
  const RuleSet& rules = *counters.rules_in_force;
  for (std::size_t n = 0; n < rules.Count(); ++n) {
    if (RuleSelected(*filter, n, rules[n].Comment)) {
      SendPiece(connection, CountsLine(rules[n], n, counters.rules[n]));
    }
  }
  return true;
}

}  // namespace

NumberList ParseNumberList(std::string_view text) {
  NumberList numbers;
  std::size_t position = 0;
  while (position < text.size()) {
    if (!IsDigit(text[position])) throw EParamError();
    std::uint64_t number = 0;
    while (position < text.size() && IsDigit(text[position])) {
      number = number * 10 + static_cast<std::uint64_t>(text[position] - '0');
      // Bit 31 marks a range; no rule has a number that needs it.
      if (number >= kRangeStart) throw EParamError();
      ++position;
    }
    position = SkipSpaces(text, position);
    if (position < text.size()) {
      const char separator = text[position];
      if (separator != ',' && separator != '-') throw EParamError();
      position = SkipSpaces(text, position + 1);
      if (separator == '-') {
        if (position == text.size()) throw EParamError();  // range without its end
        number |= kRangeStart;
      }
    }
    numbers.push_back(static_cast<std::uint32_t>(number));
  }
  return numbers;
}

bool HandleCommand(Connection& connection, std::string& line, const Ledger& ledger,
                   const InterfaceTable& interfaces) {
  // The line is a zero-terminated text: a 0 byte sent by the client ends it.
  if (const std::size_t zero = line.find('\0'); zero != std::string::npos) line.resize(zero);
  UpperCaseInPlace(line);
  std::string_view word;
  std::string_view parameter;
  SplitWord(line, word, parameter);

  const CommandName* command = FindCommand(word);
  if (command == nullptr || command->command == Command::kQuit) return false;

  bool sent = true;
  switch (command->command) {
    case Command::kState:
      connection.Send(StateText(ledger, interfaces));
      break;
    case Command::kHosts:
      sent = SendHostsReply(connection, parameter, ledger);
      break;
    case Command::kCounts:
      sent = SendCountsReply(connection, parameter, ledger);
      break;
    default:
      sent = SendRuleReply(connection, *command, parameter, ledger, interfaces);
  }
  if (!sent) return false;
  connection.Send(std::string_view(kEndByte, 1));
  connection.WaitWritable();
  return !StopFlag;
}

}  // namespace ferlux
