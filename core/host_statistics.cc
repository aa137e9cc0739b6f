/*
 * Turns a snapshot of per-host counters into CSV text and reads such text back, so that saved
 * counts go on in a new run. On the way in, ReadHostStatistics loads the file, and
 * ParseHostStatistics cuts it into records, splits each into fields and checks them into rows.
 * ContinueHostStatistics then pairs the saved rule numbers with the rules in force and hands the
 * figures to the ledger, which must already hold its rules. A malformed record rejects the whole
 * text, while a row that fits no rule or host is warned about and skipped.
 */
#include "core/host_statistics.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "metrics/metrics.h"
#include "rules/rule_pairing.h"
#include "support/console.h"

namespace ferlux {
namespace {

// Two dates, the rule number, the comment, the host and four counts. A new column means changing
// the header line, HostStatisticsText and the indexes in RowOf together.
constexpr std::size_t kFields = 9;

void AppendNumber(std::string& out, std::uint64_t value) {
  out += ',';
  out += std::to_string(value);
}

std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes neither leading spaces nor a sign here and reports a value beyond 64 bits as
  // an error. The comparison of end rejects trailing text, so "12x" fails instead of reading as
  // 12.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<SavedHostRow> RowOf(const std::vector<std::string>& fields, std::size_t line) {
  // Has to come first, since the fixed indexes below rely on it. The two dates, fields 0 and 1,
  // are not looked at, so any text passes there.
  if (fields.size() != kFields) return std::nullopt;
  SavedHostRow row;
  row.line = line;
  const std::optional<std::uint64_t> rule = Number(fields[2]);
  if (!rule) return std::nullopt;
  row.rule = static_cast<std::size_t>(*rule);
  row.comment = fields[3];
  row.host = fields[4];
  for (std::size_t i = 0; i < kHostFigures; ++i) {
    const std::optional<std::uint64_t> figure = Number(fields[5 + i]);
    if (!figure) return std::nullopt;
    row.figures[i] = *figure;
  }
  return row;
}

// The records of text, each with the number of the line it starts on. A
// quoted field may hold line ends.
bool Records(std::string_view text, std::vector<std::pair<std::string_view, std::size_t>>& out) {
  std::size_t line = 1;
  while (!text.empty()) {
    bool quoted = false;
    std::size_t end = 0;
    std::size_t breaks = 0;
    for (; end < text.size(); ++end) {
      // A doubled quote inside a quoted field flips the state twice and leaves it as it was, so
      // escapes need no case of their own.
      if (text[end] == '"') quoted = !quoted;
      if (text[end] == '\n') {
        if (!quoted) break;
        ++breaks;
      }
    }
    if (quoted) return false;
    std::string_view record = text.substr(0, end);
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
    out.emplace_back(record, line);
    line += breaks + 1;
    // The last record may lack its line end: end is then text.size(), and removing end + 1
    // characters would run past the view.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return true;
}

}  // namespace

bool HasHostRules(const RuleList& rules) {
  for (std::size_t n = 0; n < rules.Count(); ++n) {
    if (rules[n].Hosts) return true;
  }
  return false;
}

std::string IsoDateTime(const ClockReading& r) {
  return std::to_string(r.year) + "-" + TwoDigits(r.month) + "-" + TwoDigits(r.day) + "T" +
         TwoDigits(r.hour) + ":" + TwoDigits(r.minute) + ":" + TwoDigits(r.second);
}

std::string IsoFromDateTimeText(std::string_view text) {
  // "DD/MM/YYYY hh:mm:ss"
  if (text.size() != 19 || text[2] != '/' || text[5] != '/' || text[10] != ' ') {
    return std::string(text);
  }
  // "24/12/2026 10:00:00" gives 2026 from offset 6, 12 from 3, 24 from 0 and the time from 11.
  // Only the length and three separators were checked, not the digits.
  return std::string(text.substr(6, 4)) + "-" + std::string(text.substr(3, 2)) + "-" +
         std::string(text.substr(0, 2)) + "T" + std::string(text.substr(11));
}

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Each pass reads one field and leaves i on the comma after it or at the end of the line. An empty
// line gives one empty field.
std::optional<std::vector<std::string>> SplitCsvRecord(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  for (;;) {
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
      if (i < line.size() && line[i] != ',') return std::nullopt;
    } else {
      const std::size_t comma = std::min(line.find(',', i), line.size());
      field = std::string(line.substr(i, comma - i));
      if (field.find('"') != std::string::npos) return std::nullopt;
      i = comma;
    }
    fields.push_back(std::move(field));
    // A trailing comma still yields a last, empty field: for "a," i is 1 here, moves to 2, and the
    // next pass adds "" before returning.
    if (i >= line.size()) return fields;
    ++i;  // the comma
  }
}

std::string HostStatisticsText(const CounterSnapshot& counters, const std::string& period_start,
                               const std::string& period_end) {
  std::string out(kHostStatisticsHeader);
  out += '\n';
  const RuleSet& rules = *counters.rules_in_force;
  for (std::size_t n = 0; n < rules.Count() && n < counters.hosts.size(); ++n) {
    const HostTable* table = counters.host_tables[n].get();
    if (table == nullptr) continue;
    const std::string prefix = period_start + "," + period_end + "," + std::to_string(n) + "," +
                               CsvField(ValidUtf8(rules[n].Comment)) + ",";
    for (const HostRow& row : counters.hosts[n]) {
      out += prefix;
      out += table->HostText(row);
      for (std::uint64_t figure : row.period) AppendNumber(out, figure);
      out += '\n';
    }
  }
  return out;
}

std::optional<std::vector<SavedHostRow>> ParseHostStatistics(std::string_view text,
                                                             std::string& error) {
  std::vector<std::pair<std::string_view, std::size_t>> records;
  if (!Records(text, records)) {
    error = "Invalid host statistics: a quoted field is not closed";
    return std::nullopt;
  }
  std::vector<SavedHostRow> rows;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& [record, line] = records[i];
    // The header is optional and skipped only as the first record; further down it fails in RowOf,
    // because "rule" is not a number.
    if (i == 0 && record == kHostStatisticsHeader) continue;
    if (record.empty()) continue;
    const std::optional<std::vector<std::string>> fields = SplitCsvRecord(record);
    std::optional<SavedHostRow> row;
    if (fields) row = RowOf(*fields, line);
    if (!row) {
      error = "Invalid host statistics line " + std::to_string(line);
      return std::nullopt;
    }
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::optional<std::vector<SavedHostRow>> ReadHostStatistics(const std::string& file_name) {
  PrintLine("Read host statistics: " + file_name + "...");
  std::ifstream in(file_name, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::vector<SavedHostRow>{};
    PrintLine("Error open \"" + file_name + "\": " + std::strerror(errno));
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string error;
  // The views made while parsing point into this temporary string, which lives to the end of the
  // statement. The rows own copies of their text and outlast it.
  std::optional<std::vector<SavedHostRow>> rows = ParseHostStatistics(text.str(), error);
  if (!rows) PrintLine(error + " in \"" + file_name + "\"");
  return rows;
}

namespace {

// The rules of the file (by their saved number and comment) paired with
// the rules in force as the statistics file's blocks are, by comment, then
// number; the file has no criteria, so that step pairs nothing.
std::map<std::size_t, std::size_t> PairSavedRules(const RuleSet& rules,
                                                  const std::vector<SavedHostRow>& rows) {
  std::vector<std::size_t> numbers;
  std::vector<PairingKey> saved;
  for (const SavedHostRow& row : rows) {
    // The first row of a number decides its comment. numbers and saved grow together, so saved[i]
    // belongs to numbers[i].
    if (std::find(numbers.begin(), numbers.end(), row.rule) != numbers.end()) continue;
    numbers.push_back(row.rule);
    PairingKey key;
    if (!row.comment.empty()) key.comment = row.comment;
    // "saved 0" can never equal "fresh 0", which keeps the criteria of the two sides from
    // matching.
    key.criteria = "saved " + std::to_string(saved.size());
    saved.push_back(std::move(key));
  }
  std::vector<PairingKey> fresh;
  for (std::size_t n = 0; n < rules.Count(); ++n) {
    PairingKey key;
    // HostStatisticsText wrote the comment through ValidUtf8; without the same step here, a
    // comment it alters would not match its saved form.
    if (!rules[n].Comment.empty()) key.comment = ValidUtf8(rules[n].Comment);
    key.criteria = "fresh " + std::to_string(n);
    fresh.push_back(std::move(key));
  }
  // The number step pairs positions: the saved numbers stand in for them.
  std::vector<PairingKey> saved_by_number(
      numbers.empty() ? 0 : *std::max_element(numbers.begin(), numbers.end()) + 1);
  for (std::size_t i = 0; i < saved_by_number.size(); ++i) {
    saved_by_number[i].criteria = "unused " + std::to_string(i);
    saved_by_number[i].comment = "\n unused " + std::to_string(i);  // no comment pairs with it
  }
  // Saved numbers 0 and 3 make four slots, of which 1 and 2 keep their placeholders.
  for (std::size_t i = 0; i < numbers.size(); ++i) saved_by_number[numbers[i]] = saved[i];
  const std::vector<std::optional<std::size_t>> pairs = PairRules(saved_by_number, fresh);
  std::map<std::size_t, std::size_t> paired;
  for (std::size_t n = 0; n < pairs.size(); ++n) {
    // pairs is indexed by the rule in force and holds the saved number; the map turns that round.
    // If saved rule 3 is now rule 5, pairs[5] is 3 and paired[3] becomes 5. An entry for a
    // placeholder does no harm, as no row carries its number.
    if (pairs[n]) paired[*pairs[n]] = n;
  }
  return paired;
}

}  // namespace

bool ContinueHostStatistics(Ledger& ledger, const std::vector<SavedHostRow>& rows,
                            const std::string& file_name) {
  bool clean = true;
  const RuleSet& rules = ledger.Rules();
  const std::map<std::size_t, std::size_t> paired = PairSavedRules(rules, rows);
  for (const SavedHostRow& row : rows) {
    const auto found = paired.find(row.rule);
    // A null table covers both an unpaired rule and one without hosts, so past the check below
    // found is known to be valid.
    const HostTable* table = found != paired.end() ? ledger.HostsOf(found->second) : nullptr;
    if (table == nullptr) {
      PrintLine("Warning: line " + std::to_string(row.line) + " of \"" + file_name + "\": rule " +
                std::to_string(row.rule) + " (\"" + row.comment +
                "\") is not a HOSTS rule of the rules list: the counts of " + row.host +
                " are not carried");
      clean = false;
      continue;
    }
    std::optional<HostKey> key;
    // "other" is passed on with an empty key. It must be told apart before KeyOfText, whose empty
    // result means that the row is dropped.
    if (row.host != "other") {
      key = table->KeyOfText(row.host);
      if (!key) {
        PrintLine("Warning: line " + std::to_string(row.line) + " of \"" + file_name +
                  "\": " + row.host + " is not a host of rule " + std::to_string(found->second) +
                  ": its counts are not carried");
        clean = false;
        continue;
      }
    }
    // Uses the paired number, not row.rule, because the rule may have moved in the list since the
    // save.
    ledger.ContinueHost(found->second, key, row.figures);
  }
  return clean;
}

}  // namespace ferlux
