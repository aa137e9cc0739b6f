/*
 * Asks a running service for its counts over TCP and prints the answer as a table or as JSON.
 * RunQueryClient drives it all: options, then the configuration, which fills TheSettings with the
 * address and port, then a QueryConnection that reads the greeting and one reply per command.
 * ParseQueryReplies turns the two replies into a QueryAnswer, with the COUNTS reply read first
 * because the host lists are attached to the rules it creates. QueryJson and QueryTable then only
 * format that answer. The line readers refuse anything they do not recognise, and one refused line
 * rejects the whole answer.
 */
#include "core/query_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/command_line.h"
#include "core/config.h"
#include "core/host_statistics.h"
#include "support/console.h"
#include "support/exit_status.h"
#include "support/run_state.h"
#include "support/system_call.h"
#include "support/text.h"

namespace ferlux {
namespace {

// How long one reply may take.
constexpr int kReplyTimeoutMs = 10000;
// Limits the table only; the JSON document lists every host.
constexpr std::size_t kTableTopHosts = 10;

// A connection to the monitoring port, closed when it goes out of scope.
class QueryConnection {
 public:
  // The address is in network byte order and the port in host order. A failure throws nothing: it
  // leaves fd_ at -1, so callers must ask Connected before using the connection.
  QueryConnection(std::uint32_t address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = address;
    if (RetryOnInterrupt([&] {
          return ::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        }) != 0) {
      Close();
    }
  }
  ~QueryConnection() { Close(); }
  // A copy would hold the same descriptor, and both destructors would close it.
  QueryConnection(const QueryConnection&) = delete;
  QueryConnection& operator=(const QueryConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }

  // send may take only part of the text, so the loop goes on with the rest. MSG_NOSIGNAL turns a
  // connection closed by the peer into a false return instead of a SIGPIPE that would end the
  // process.
  bool Send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t sent =
          RetryOnInterrupt([&] { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); });
      if (sent <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // One reply up to its 0 byte (not included); nothing on close or time-out.
  std::optional<std::string> Reply() {
    for (;;) {
      // Looks at the stored bytes before waiting: one recv can bring the end of this reply
      // together with the start of the next, and a poll for bytes already read would run into the
      // time-out.
      if (const std::size_t zero = pending_.find('\0'); zero != std::string::npos) {
        std::string reply = pending_.substr(0, zero);
        pending_.erase(0, zero + 1);
        return reply;
      }
      pollfd ready{fd_, POLLIN, 0};
      // 0 is a time-out and a negative value an error. The wait begins anew for each chunk
      // received.
      if (RetryOnInterrupt([&] { return ::poll(&ready, 1, kReplyTimeoutMs); }) <= 0) {
        return std::nullopt;
      }
      char buffer[4096];
      const ssize_t got = RetryOnInterrupt([&] { return ::recv(fd_, buffer, sizeof buffer, 0); });
      // 0 means that the peer closed the connection; a reply cut off before its 0 byte is not
      // handed out.
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so the destructor does not close it a second time after a
    // failed connect.
    fd_ = -1;
  }

  // -1 stands for no connection.
  int fd_ = -1;
  // Bytes received but not yet returned; they carry over from one Reply call to the next.
  std::string pending_;
};

// The views point into text, so the reply must outlive them. A final "\r\n" adds no empty line:
// "a\r\nb\r\n" gives "a" and "b", and so does the same text without its last line end.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find("\r\n"), text.size());
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 2, text.size()));
  }
  return lines;
}

// Runs of spaces count as one separator, so the indentation of host lines yields no empty words.
// Like Lines, it returns views into its argument.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find(' '), line.size());
    words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return words;
}

// The whole word must be a number that fits 64 bits: "12x", "-1" and an overflowing value are
// refused. Use value only after a true result, since "12x" still stores 12.
bool ReadNumber(std::string_view word, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  return error == std::errc() && end == word.data() + word.size() && !word.empty();
}

// "Command: NAME Tick: t Period: start - end": the two dates, ISO.
bool ReadEchoLine(std::string_view line, std::string_view name, QueryAnswer& answer) {
  // The space at the end makes the name match as a whole word.
  const std::string head = "Command: " + std::string(name) + " ";
  const std::size_t period = line.find("Period: ");
  if (!line.starts_with(head) || period == std::string_view::npos) return false;
  // 8 is the length of "Period: "; the 3 below is that of " - ".
  const std::string_view dates = line.substr(period + 8);
  const std::size_t dash = dates.find(" - ");
  if (dash == std::string_view::npos) return false;
  answer.period_start = IsoFromDateTimeText(dates.substr(0, dash));
  answer.period_end = IsoFromDateTimeText(dates.substr(dash + 3));
  return true;
}

// "rule 0 calc Bytes 10 Packets 1 TotalBytes 30 TotalPackets 3 [Comment text]"
std::optional<QueryRule> ReadCountsLine(std::string_view line) {
  const std::vector<std::string_view> words = Words(line);
  std::uint64_t number = 0;
  QueryRule rule;
  // Eleven words are the fixed part; more may follow, because a comment can have several words.
  // The labels are checked along with the numbers, so a reply with its fields in another order is
  // refused rather than misread.
  if (words.size() < 11 || words[0] != "rule" || !ReadNumber(words[1], number) ||
      words[3] != "Bytes" || !ReadNumber(words[4], rule.bytes) || words[5] != "Packets" ||
      !ReadNumber(words[6], rule.packets) || words[7] != "TotalBytes" ||
      !ReadNumber(words[8], rule.total_bytes) || words[9] != "TotalPackets" ||
      !ReadNumber(words[10], rule.total_packets)) {
    return std::nullopt;
  }
  rule.number = static_cast<std::uint32_t>(number);
  rule.action = std::string(words[2]);
  // Cut from the line, not joined from the words, so repeated spaces inside the comment survive. 9
  // is the length of " Comment "; without that label the comment stays empty.
  const std::size_t comment = line.find(" Comment ");
  if (comment != std::string_view::npos) rule.comment = std::string(line.substr(comment + 9));
  return rule;
}

// "  host SentBytes a SentPackets b ReceivedBytes c ReceivedPackets d"
std::optional<QueryHost> ReadHostLine(std::string_view line) {
  const std::vector<std::string_view> words = Words(line);
  QueryHost host;
  // Exactly nine words: the host and four pairs of label and number.
  if (words.size() != 9 || words[1] != "SentBytes" || !ReadNumber(words[2], host.sent_bytes) ||
      words[3] != "SentPackets" || !ReadNumber(words[4], host.sent_packets) ||
      words[5] != "ReceivedBytes" || !ReadNumber(words[6], host.received_bytes) ||
      words[7] != "ReceivedPackets" || !ReadNumber(words[8], host.received_packets)) {
    return std::nullopt;
  }
  host.host = std::string(words[0]);
  return host;
}

bool ReadHostsReply(std::string_view reply, QueryAnswer& answer) {
  const std::vector<std::string_view> lines = Lines(reply);
  if (lines.empty() || !lines[0].starts_with("Command: HOSTS ")) return false;
  // The rule whose host lines are being read; null until the first rule line. The pointer stays
  // valid because nothing is added to answer.rules here.
  QueryRule* rule = nullptr;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> words = Words(lines[i]);
    std::uint64_t number = 0;
    // Four words starting with "rule" open a section; a host line has nine, so the two cannot be
    // confused.
    if (words.size() == 4 && words[0] == "rule" && ReadNumber(words[1], number)) {
      const auto found = std::find_if(answer.rules.begin(), answer.rules.end(),
                                      [number](const QueryRule& r) { return r.number == number; });
      // A rule that the COUNTS reply did not list means the two replies do not fit together.
      if (found == answer.rules.end()) return false;
      rule = &*found;
      // Set even if no host line follows, so a rule with an empty host list differs from one
      // without a list.
      rule->has_hosts = true;
      continue;
    }
    const std::optional<QueryHost> host = ReadHostLine(lines[i]);
    if (!host || rule == nullptr) return false;
    rule->hosts.push_back(*host);
  }
  return true;
}

// -Q [-j] [config]: the client's options; nothing for a line it does not
// take.
struct QueryOptions {
  bool json = false;
  std::vector<std::string> config_args;  // what ConfigFileName reads
};

std::optional<QueryOptions> ReadQueryOptions(const std::vector<std::string>& args) {
  QueryOptions options;
  // Starts at 1 because args[0] is -Q itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string arg = UpperCased(args[i]);
    if (arg == "-J") {
      options.json = true;
    } else if (i + 1 == args.size() && !arg.starts_with("-")) {
      options.config_args.push_back(args[i]);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Pads on the left, so numbers line up at their right edge. Longer text is kept whole and pushes
// the rest of its row to the right, since a cut number would be wrong.
std::string Right(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

std::string Left(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Messages of the client: to standard error when standard output carries
// the JSON document alone.
void Say(bool json, const std::string& text) {
  if (json) {
    std::fprintf(stderr, "%s\n", text.c_str());
  } else {
    PrintLine(text);
  }
}

// Reads the configuration with every message it prints moved to standard
// error when asked.
ConfigOutcome ReadQueryConfig(const std::string& file_name, bool quiet) {
  // Sends out what is already buffered while descriptor 1 still leads to the real standard output.
  std::fflush(stdout);
  // -1 when no redirection was asked for or dup failed; in both cases standard output stays as it
  // is.
  const int saved = quiet ? ::dup(STDOUT_FILENO) : -1;
  if (saved >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  const ConfigOutcome outcome =
      ReadConfigFileFor(file_name, TheSettings, TheInterfaceTable, LexerErrors::kStopAtFirst);
  // Must come before the descriptor is put back, or messages still in the buffer would end up in
  // front of the JSON document.
  std::fflush(stdout);
  if (saved >= 0) {
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  return outcome;
}

}  // namespace

bool IsQueryCommandLine(const std::vector<std::string>& args) {
  return !args.empty() && UpperCased(args[0]) == "-Q";
}

std::optional<QueryAnswer> ParseQueryReplies(std::string_view counts, std::string_view hosts) {
  QueryAnswer answer;
  const std::vector<std::string_view> lines = Lines(counts);
  // The first line must echo the command; it also carries the period.
  if (lines.empty() || !ReadEchoLine(lines[0], "COUNTS", answer)) return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::optional<QueryRule> rule = ReadCountsLine(lines[i]);
    if (!rule) return std::nullopt;
    answer.rules.push_back(std::move(*rule));
  }
  // Needs the rules read above, because it looks up each rule number among them.
  if (!ReadHostsReply(hosts, answer)) return std::nullopt;
  return answer;
}

std::string QueryJson(const QueryAnswer& answer) {
  // ordered_json keeps the keys in the order written here; the plain json type would sort them by
  // name.
  nlohmann::ordered_json rules = nlohmann::ordered_json::array();
  for (const QueryRule& rule : answer.rules) {
    nlohmann::ordered_json item = {
        {"number", rule.number},
        {"action", rule.action},
        {"comment", rule.comment},
        {"bytes", rule.bytes},
        {"packets", rule.packets},
        {"total_bytes", rule.total_bytes},
        {"total_packets", rule.total_packets},
    };
    // HOSTS rules without hosts get an empty array; other rules get no "hosts" key at all.
    if (rule.has_hosts) {
      nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
      for (const QueryHost& host : rule.hosts) {
        hosts.push_back({{"host", host.host},
                         {"sent_bytes", host.sent_bytes},
                         {"sent_packets", host.sent_packets},
                         {"received_bytes", host.received_bytes},
                         {"received_packets", host.received_packets}});
      }
      item["hosts"] = std::move(hosts);
    }
    rules.push_back(std::move(item));
  }
  const nlohmann::ordered_json document = {{"period_start", answer.period_start},
                                           {"period_end", answer.period_end},
                                           {"rules", std::move(rules)}};
  // Comments are bytes from a file of any encoding.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::vector<std::string> QueryTable(const QueryAnswer& answer, std::size_t top_hosts) {
  std::vector<std::string> lines;
  lines.push_back("Period: " + answer.period_start + " - " + answer.period_end);
  lines.push_back("");
  // The widths here must match those of the rule rows below, or the headings no longer stand over
  // their columns.
  lines.push_back(Right("rule", 4) + " " + Left("action", 6) + Right("bytes", 12) +
                  Right("packets", 11) + Right("total bytes", 17) + Right("total packets", 15) +
                  "  comment");
  for (const QueryRule& rule : answer.rules) {
    lines.push_back(Right(std::to_string(rule.number), 4) + " " + Left(rule.action, 6) +
                    Right(std::to_string(rule.bytes), 12) +
                    Right(std::to_string(rule.packets), 11) +
                    Right(std::to_string(rule.total_bytes), 17) +
                    Right(std::to_string(rule.total_packets), 15) + "  " + rule.comment);
    if (!rule.has_hosts) continue;
    // Sorted and shortened as a copy, because the answer is const. Hosts go by sent plus received
    // bytes, the largest first, and equal ones keep the order of the reply.
    std::vector<QueryHost> hosts = rule.hosts;
    std::stable_sort(hosts.begin(), hosts.end(), [](const QueryHost& a, const QueryHost& b) {
      return a.sent_bytes + a.received_bytes > b.sent_bytes + b.received_bytes;
    });
    // Built before the list is shortened, so it tells the full number: 25 hosts with a top of 10
    // give "25 hosts, top 10", while exactly 10 give "10 hosts".
    const std::string count =
        std::to_string(hosts.size()) + " hosts" +
        (hosts.size() > top_hosts ? ", top " + std::to_string(top_hosts) : std::string());
    lines.push_back("       " + Left(count, 20) + Right("sent bytes", 14) +
                    Right("sent packets", 14) + Right("received bytes", 16) +
                    Right("received packets", 18));
    if (hosts.size() > top_hosts) hosts.resize(top_hosts);
    for (const QueryHost& host : hosts) {
      lines.push_back("       " + Left(host.host, 20) + Right(std::to_string(host.sent_bytes), 14) +
                      Right(std::to_string(host.sent_packets), 14) +
                      Right(std::to_string(host.received_bytes), 16) +
                      Right(std::to_string(host.received_packets), 18));
    }
  }
  return lines;
}

int RunQueryClient(const std::vector<std::string>& args) {
  const std::optional<QueryOptions> options = ReadQueryOptions(args);
  if (!options) {
    PrintUsage();
    return kExitUsage;
  }
  const bool json = options->json;
  bool named = false;
  const std::string config_file = ConfigFileName(options->config_args, &named);
  // Fills TheSettings, from which Port and Bind are read below. With -j its messages must stay off
  // standard output.
  if (ReadQueryConfig(config_file, json) != ConfigOutcome::kRead) return kExitConfig;
  if (TheSettings.Port == 0) {
    Say(json, "No monitoring port (PORT) in \"" + config_file + "\"");
    return kExitUnavailable;
  }
  // A service listening on every address answers on the loopback one.
  const std::uint32_t address = TheSettings.Bind != 0 ? TheSettings.Bind : htonl(INADDR_LOOPBACK);
  const std::string where = Ipv4Text(address) + ":" + std::to_string(TheSettings.Port);
  QueryConnection connection(address, TheSettings.Port);
  if (!connection.Connected()) {
    Say(json, "Ferlux does not answer on " + where + ".");
    return kExitUnavailable;
  }
  // The service speaks first. The greeting has to be read here, or it would be taken for the reply
  // to COUNTS. Silence or a closed connection is reported like a refusal.
  const std::optional<std::string> greeting = connection.Reply();
  if (!greeting || greeting->find("Too many users.") != std::string::npos) {
    Say(json, "Ferlux on " + where + " takes no more clients.");
    return kExitUnavailable;
  }
  std::optional<std::string> counts;
  std::optional<std::string> hosts;
  // Replies carry no link to their command except their order, so each command waits for the reply
  // before it. If one step fails, the later optional stays empty and the check below reports it.
  if (connection.Send("COUNTS\r\n")) counts = connection.Reply();
  if (counts && connection.Send("HOSTS * ALL\r\n")) hosts = connection.Reply();
  // Both replies are already in hand or given up, so neither the result nor a reply to QUIT
  // matters.
  connection.Send("QUIT\r\n");
  std::optional<QueryAnswer> answer;
  if (counts && hosts) answer = ParseQueryReplies(*counts, *hosts);
  if (!answer) {
    Say(json, "Ferlux on " + where + " gave no answer that the client understands.");
    return kExitUnavailable;
  }
  if (json) {
    const std::string document = QueryJson(*answer);
    // Written by its size and without an added line end, since QueryJson already ends the document
    // with one.
    std::fwrite(document.data(), 1, document.size(), stdout);
    std::fflush(stdout);
  } else {
    for (const std::string& line : QueryTable(*answer, kTableTopHosts)) PrintLine(line);
  }
  return kExitOk;
}

}  // namespace ferlux
