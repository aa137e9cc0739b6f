// The host statistics file: the hosts of every HOSTS rule as CSV (RFC 4180,
// a field quoted only when it must be), UTF-8, LF line ends. One header
// line, then one line per host with any count in the period, by rule
// number, then by numeric address, "other" last:
//   period_start,period_end,rule,comment,host,sent_bytes,sent_packets,received_bytes,received_packets
//   2026-12-24T10:00:00,2026-12-24T11:00:00,3,office,192.168.1.5,1200,10,64000,50
// Dates are local time. Written beside the statistics file at every save,
// in the same crash-safe way; read back with -C.
#ifndef FERLUX_CORE_HOST_STATISTICS_H_
#define FERLUX_CORE_HOST_STATISTICS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger.h"
#include "support/clock.h"

namespace ferlux {

inline constexpr std::string_view kHostStatisticsHeader =
    "period_start,period_end,rule,comment,host,sent_bytes,sent_packets,received_bytes,"
    "received_packets";

// True when some rule of rules has a HOSTS line.
bool HasHostRules(const RuleList& rules);

// "2026-12-24T10:00:00" of a reading.
std::string IsoDateTime(const ClockReading& reading);
// The ISO form of a date-time as the statistics file writes it
// ("24/12/2026 10:00:00"); the text unchanged when it is not of that form.
std::string IsoFromDateTimeText(std::string_view text);

// The whole file for the hosts in counters (a snapshot with hosts), for
// the period from period_start to period_end (ISO).
std::string HostStatisticsText(const CounterSnapshot& counters, const std::string& period_start,
                               const std::string& period_end);

// A field as RFC 4180 writes it: in double quotes, with its quotes doubled,
// when it holds a comma, a quote, CR or LF; as it is otherwise.
std::string CsvField(std::string_view text);

// Splits one record (without its line end) into fields; nothing when a
// quoted field is not closed or is followed by anything but a comma.
std::optional<std::vector<std::string>> SplitCsvRecord(std::string_view line);

// One host line of a saved file.
struct SavedHostRow {
  std::size_t line = 0;  // in the file, from 1
  std::size_t rule = 0;
  std::string comment;
  std::string host;
  HostFigures figures{};
};

// Reads the saved host lines of text (the whole file). Lines that are not
// records of nine fields with a rule number and four counts stop the
// reading: error then names the line ("Invalid host statistics line 3").
// An empty text has no lines.
std::optional<std::vector<SavedHostRow>> ParseHostStatistics(std::string_view text,
                                                             std::string& error);

// Prints "Read host statistics: <name>..." and reads the file; a file that
// does not exist holds nothing. Nothing, with the error printed, when it
// cannot be read or has an error.
std::optional<std::vector<SavedHostRow>> ReadHostStatistics(const std::string& file_name);

// Start-up, before counting: the hosts' periods continue from rows. A row
// whose rule is not a HOSTS rule of that number and comment, or whose host
// is not one of its network, is named in a warning and left out. Returns
// false when it warned.
bool ContinueHostStatistics(Ledger& ledger, const std::vector<SavedHostRow>& rows,
                            const std::string& file_name);

}  // namespace ferlux

#endif  // FERLUX_CORE_HOST_STATISTICS_H_
