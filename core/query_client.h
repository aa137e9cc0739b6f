// The query client, "ferlux -Q [-j] [config]": reads the monitoring address
// (BIND, PORT) from the configuration, asks the running service through the
// monitoring port (COUNTS, then HOSTS * ALL) and prints the period and
// every rule as a table, with the top hosts of HOSTS rules under their rule;
// with -j one JSON document instead, and nothing else on standard output:
//   {"period_start": "2026-12-24T10:00:00", "period_end": "...",
//    "rules": [{"number": 0, "action": "calc", "comment": "...", "bytes": N,
//               "packets": N, "total_bytes": N, "total_packets": N,
//               "hosts": [{"host": "192.168.1.5", "sent_bytes": N,
//                          "sent_packets": N, "received_bytes": N,
//                          "received_packets": N}]}]}
// ("hosts" only for HOSTS rules: every host, by address; comments as UTF-8
// with invalid bytes replaced.)
#ifndef FERLUX_CORE_QUERY_CLIENT_H_
#define FERLUX_CORE_QUERY_CLIENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferlux {

// True when the command line asks for the query client (-Q first).
bool IsQueryCommandLine(const std::vector<std::string>& args);

// Runs the client for args (the arguments after the program name, -Q
// first). Exit status: 0 after the answer, 64 for a command line it does
// not understand, 69 when nothing answers, 78 when the configuration cannot
// be read.
int RunQueryClient(const std::vector<std::string>& args);

// What the service answered, as the client reads it.
struct QueryHost {
  std::string host;
  std::uint64_t sent_bytes = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t received_packets = 0;
};
struct QueryRule {
  std::uint32_t number = 0;
  std::string action;
  std::string comment;
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_packets = 0;
  bool has_hosts = false;
  std::vector<QueryHost> hosts;
};
struct QueryAnswer {
  std::string period_start;  // ISO, local time
  std::string period_end;
  std::vector<QueryRule> rules;
};

// Reads the replies of COUNTS and HOSTS (without their 0 bytes) into an
// answer; nothing when they are not replies of those commands.
std::optional<QueryAnswer> ParseQueryReplies(std::string_view counts, std::string_view hosts);

// The JSON document of an answer, ended by a line end.
std::string QueryJson(const QueryAnswer& answer);
// The table of an answer, top hosts per rule under their rule; lines
// without their ends.
std::vector<std::string> QueryTable(const QueryAnswer& answer, std::size_t top_hosts);

}  // namespace ferlux

#endif  // FERLUX_CORE_QUERY_CLIENT_H_
