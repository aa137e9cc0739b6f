/*
 * Turns one MetricsSnapshot, the build strings and optional process figures into Prometheus metric
 * families, and those into the text of a scrape. MetricFamilies runs the Add... helpers in a fixed
 * order; each builds its families locally, fills them through AddSample and moves them to the end
 * of the shared vector, so the call order is the output order. Nothing is kept between calls, and
 * the snapshot is only read. ReadProcessFigures gathers the process part from /proc, and a failure
 * there costs only the process_ families. ValidUtf8 repairs label text on the way in, while
 * ParseMetricsAddress is separate and checks the syntax of a listening address.
 */
#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <exception>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

namespace ferlux {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Starts a family with no samples. The type has to be right here, because AddSample chooses the
// value member by it.
MetricFamily Family(std::string name, std::string help, MetricType type) {
  MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  return family;
}

// One sample; counters and gauges keep their value in different members.
void AddSample(MetricFamily& family, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  // The serializer prints the member that belongs to the family's type, so a value stored in the
  // other one would come out as 0. Everything that is not a Counter goes to the gauge, which means
  // this helper serves only these two types.
  if (family.type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
}

// For figures that have exactly one series and no labels. UndecodedFamily also starts from it and
// then appends labelled samples.
MetricFamily Single(std::string name, std::string help, MetricType type, double value) {
  MetricFamily family = Family(std::move(name), std::move(help), type);
  AddSample(family, value);
  return family;
}

// Fills three families in one pass over the rules, because the text format wants all samples of a
// family together under its one header. With no rules the three families are still added, just
// without samples.
void AddRuleFamilies(const MetricsSnapshot& snapshot, std::vector<MetricFamily>& families) {
  MetricFamily bytes = Family("ferlux_rule_bytes_total",
                              "Bytes counted by the rule since the service started; a reset of "
                              "the period does not lower it.",
                              MetricType::Counter);
  MetricFamily packets =
      Family("ferlux_rule_packets_total", "Packets counted by the rule since the service started.",
             MetricType::Counter);
  MetricFamily period = Family("ferlux_rule_period_bytes",
                               "Bytes counted by the rule in the current period (what STAT shows).",
                               MetricType::Gauge);
  for (auto* family : {&bytes, &packets, &period}) family->metric.reserve(snapshot.rules.size());
  for (const RuleFigures& rule : snapshot.rules) {
    // The number alone tells two rules with the same action and comment apart. The comment is
    // repaired by ValidUtf8 because it may hold arbitrary bytes.
    const std::vector<ClientMetric::Label> labels = {{"rule", std::to_string(rule.number)},
                                                     {"action", rule.calc ? "calc" : "deny"},
                                                     {"comment", ValidUtf8(rule.comment)}};
    // Sample values are doubles, which hold whole numbers exactly up to 2^53; larger counts are
    // rounded. The labels are copied for each of the three samples, so the set built above stays
    // usable.
    AddSample(bytes, static_cast<double>(rule.bytes_total), labels);
    AddSample(packets, static_cast<double>(rule.packets_total), labels);
    AddSample(period, static_cast<double>(rule.period_bytes), labels);
  }
  families.push_back(std::move(bytes));
  families.push_back(std::move(packets));
  families.push_back(std::move(period));
}

// The hosts of HOSTS rules: what the source chose, so that the operator
// sets the number of series.
void AddHostFamilies(const MetricsSnapshot& snapshot, std::vector<MetricFamily>& families) {
  // Without hosts both families are left out entirely, headers included, unlike the rule families.
  if (snapshot.hosts.empty()) return;
  MetricFamily bytes = Family("ferlux_host_bytes_total",
                              "Bytes a host of a HOSTS rule sent or received, since it took its "
                              "slot; host \"other\" sums the hosts without a series of their own.",
                              MetricType::Counter);
  MetricFamily packets = Family("ferlux_host_packets_total",
                                "Packets a host of a HOSTS rule sent or received, since it took "
                                "its slot.",
                                MetricType::Counter);
  for (const HostMetricFigures& host : snapshot.hosts) {
    const std::string rule = std::to_string(host.rule);
    const std::string comment = ValidUtf8(host.comment);
    // Each host gives two samples per family, one for each direction. A host with 10 bytes sent
    // and 20 received becomes direction="sent" 10 and direction="received" 20, and no total is
    // written, since a query can sum the two.
    for (const auto& [direction, byte_count, packet_count] :
         {std::tuple{"sent", host.sent_bytes, host.sent_packets},
          std::tuple{"received", host.received_bytes, host.received_packets}}) {
      const std::vector<ClientMetric::Label> labels = {
          {"rule", rule}, {"comment", comment}, {"host", host.host}, {"direction", direction}};
      AddSample(bytes, static_cast<double>(byte_count), labels);
      AddSample(packets, static_cast<double>(packet_count), labels);
    }
  }
  families.push_back(std::move(bytes));
  families.push_back(std::move(packets));
}

// Saves counts attempts, so successful saves are the difference of the two counters: 5 saves with
// 1 failure means 4 written files. The two timestamps are gauges and pass a 0 through unchanged,
// which stands for an unknown time.
void AddPeriodFamilies(const MetricsSnapshot& snapshot, std::vector<MetricFamily>& families) {
  families.push_back(Single("ferlux_period_start_timestamp_seconds",
                            "Start of the current accounting period, seconds since the epoch.",
                            MetricType::Gauge, static_cast<double>(snapshot.period_start)));
  families.push_back(Single("ferlux_resets_total", "Counter resets that started a new period.",
                            MetricType::Counter, static_cast<double>(snapshot.resets)));
  families.push_back(Single("ferlux_statistics_saves_total",
                            "Statistics file saves attempted, failed ones included.",
                            MetricType::Counter, static_cast<double>(snapshot.saves)));
  families.push_back(Single("ferlux_statistics_save_failures_total",
                            "Statistics file saves that failed.", MetricType::Counter,
                            static_cast<double>(snapshot.save_failures)));
  families.push_back(Single("ferlux_statistics_last_save_timestamp_seconds",
                            "Time of the last successful save, seconds since the epoch; 0 before "
                            "the first.",
                            MetricType::Gauge, static_cast<double>(snapshot.last_save)));
}

// As with the rules, one pass over the interfaces fills several families side by side. A lost
// interface that is still in the snapshot keeps its counters, and only its up sample falls to 0.
void AddInterfaceFamilies(const MetricsSnapshot& snapshot, std::vector<MetricFamily>& families) {
  MetricFamily frames = Family("ferlux_interface_frames_total", "Frames read from the interface.",
                               MetricType::Counter);
  MetricFamily dropped = Family("ferlux_interface_dropped_total",
                                "Frames dropped before capture: where=kernel for lack of room in "
                                "the capture buffer, where=interface by the interface or driver.",
                                MetricType::Counter);
  MetricFamily errors = Family("ferlux_interface_read_errors_total",
                               "Failed reads from the interface.", MetricType::Counter);
  MetricFamily up = Family("ferlux_interface_up",
                           "1 while the interface is captured, 0 while it is lost (deleted, "
                           "renamed away, its device gone) and watched for its return.",
                           MetricType::Gauge);
  for (const InterfaceFigures& entry : snapshot.interfaces) {
    AddSample(frames, static_cast<double>(entry.frames), {{"interface", entry.name}});
    // Two samples for each interface, kept apart by the where label because the causes differ: a
    // full capture buffer or the interface itself.
    AddSample(dropped, static_cast<double>(entry.dropped_kernel),
              {{"interface", entry.name}, {"where", "kernel"}});
    AddSample(dropped, static_cast<double>(entry.dropped_interface),
              {{"interface", entry.name}, {"where", "interface"}});
    AddSample(errors, static_cast<double>(entry.read_errors), {{"interface", entry.name}});
    AddSample(up, entry.up ? 1.0 : 0.0, {{"interface", entry.name}});
  }
  families.push_back(std::move(frames));
  families.push_back(std::move(dropped));
  families.push_back(std::move(errors));
  families.push_back(std::move(up));
}

// The labelled samples are the figures; the sample without labels, their
// sum, stays for the dashboards and alerts written before the labels came.
MetricFamily UndecodedFamily(const MetricsSnapshot& snapshot) {
  // The unlabelled value is taken from the snapshot, not added up here, so whoever fills the
  // snapshot must keep it equal to the parts. A query that sums the whole family counts each frame
  // twice: a total of 10 with parts 6 and 4 gives 20.
  MetricFamily undecoded = Single(
      "ferlux_frames_undecoded_total",
      "Frames that are neither IPv4 nor IPv6 or cannot be decoded, by interface and reason "
      "(link_type, not_ip, too_short, truncated_ipv6); the sample without labels is their sum.",
      MetricType::Counter, static_cast<double>(snapshot.frames_undecoded));
  for (const InterfaceFigures& entry : snapshot.interfaces) {
    for (const UndecodedFigure& figure : entry.undecoded) {
      AddSample(undecoded, static_cast<double>(figure.frames),
                {{"interface", entry.name}, {"reason", figure.reason}});
    }
  }
  return undecoded;
}

// The position of UndecodedFamily in this list only decides where it appears in the text. The
// client count is a gauge since it falls again when clients leave.
void AddPacketFamilies(const MetricsSnapshot& snapshot, std::vector<MetricFamily>& families) {
  families.push_back(Single("ferlux_packets_skipped_total",
                            "Packets not counted because they repeat a recent packet.",
                            MetricType::Counter, static_cast<double>(snapshot.packets_skipped)));
  families.push_back(Single("ferlux_packets_unmatched_total",
                            "Decoded packets that no rule counted.", MetricType::Counter,
                            static_cast<double>(snapshot.packets_unmatched)));
  families.push_back(Single("ferlux_repeat_window_overflow_total",
                            "Packets counted without a full repeat check: the repeat window "
                            "was full (REPEATMEMORY).",
                            MetricType::Counter,
                            static_cast<double>(snapshot.repeat_window_overflow)));
  families.push_back(UndecodedFamily(snapshot));
  families.push_back(Single("ferlux_monitoring_clients",
                            "Clients connected to the monitoring port.", MetricType::Gauge,
                            static_cast<double>(snapshot.monitoring_clients)));
}

// The names follow the convention of the Prometheus client libraries, so common dashboards find
// them. Values arrive already in seconds and bytes, and no unit is converted here.
void AddProcessFamilies(const ProcessFigures& process, std::vector<MetricFamily>& families) {
  families.push_back(Single("process_cpu_seconds_total",
                            "Total user and system CPU time spent in seconds.", MetricType::Counter,
                            process.cpu_seconds));
  families.push_back(Single("process_open_fds", "Number of open file descriptors.",
                            MetricType::Gauge, process.open_fds));
  families.push_back(Single("process_max_fds", "Maximum number of open file descriptors.",
                            MetricType::Gauge, process.max_fds));
  families.push_back(Single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                            MetricType::Gauge, process.virtual_bytes));
  families.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes.",
                            MetricType::Gauge, process.resident_bytes));
  families.push_back(Single("process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.",
                            MetricType::Gauge, process.start_time));
}

// Length of the UTF-8 sequence at text[i], 0 when none starts there.
// Overlong forms, surrogates and code points above U+10FFFF are refused.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // ASCII, the NUL byte included, is a sequence of its own. The caller must pass an i below
  // text.size(), since the lead byte is read without a check.
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The range allowed for the second byte. Some lead bytes narrow it below; later bytes always
  // have the full range 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes, an overlong
  // form. Bytes 0x80 to 0xBF are continuations and fall through to the final else.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After 0xE0 a second byte below 0xA0 would encode less than U+0800, which fits in two bytes.
    // After 0xED one above 0x9F would encode a surrogate, U+D800 to U+DFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // After 0xF0 a second byte below 0x90 would encode less than U+10000, and after 0xF4 one above
    // 0x8F would go past U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads that follow, which rely on the whole sequence lying inside the
  // text. A sequence cut off at the end is refused here.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

bool ParsePort(std::string_view text) {
  // Five characters hold the largest port and keep the number at 99999 or below, so it cannot
  // overflow. Leading zeros pass within that length: "00080" is port 80.
  if (text.empty() || text.size() > 5) return false;
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars skips no spaces and takes no plus sign, and it stops at the first character that is
  // not a digit. The comparison with the end therefore refuses "94a9", where it stops at the "a"
  // with the value 94.
  return error == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

bool IsAddress(int family, std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  // inet_pton needs a terminated string, which a string_view does not promise. The buffer below
  // has room for the larger IPv6 form and serves IPv4 too; only the verdict is used.
  const std::string copy(text);
  in6_addr buffer{};
  return inet_pton(family, copy.c_str(), &buffer) == 1;
}

// Seconds since the epoch of the system start, from /proc/stat.
std::optional<double> BootTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  // Reads the first word of each line and drops the rest, so numbers further along a line are
  // never taken for a key.
  while (stat >> key) {
    if (key == "btime") {
      double seconds = 0;
      if (stat >> seconds) return seconds;
      return std::nullopt;
    }
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// Counts the entries of /proc/self/fd, one for each open descriptor. It returns 0 when the
// directory cannot be opened.
double OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..", the only entries there that are not descriptor numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the descriptor of the listing itself
}

}  // namespace

std::optional<ProcessFigures> ReadProcessFigures() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name in parentheses may hold spaces: fields follow the last ")".
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it, so that the first word is the state.
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> field;  // field[0] is the state, field 3 of proc(5)
  for (std::string word; fields >> word;) field.push_back(word);
  // The highest index used below is 21. An index n here is field n + 3 of proc(5), so field[11] is
  // field 14.
  if (field.size() < 22) return std::nullopt;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  ProcessFigures figures;
  // std::stod throws on text that is no number or is out of range; either gives up the whole set
  // instead of reporting part of it.
  try {
    // User and system time are in clock ticks. With 100 ticks a second, 250 and 50 ticks make 3
    // seconds.
    figures.cpu_seconds = (std::stod(field[11]) + std::stod(field[12])) / ticks;  // utime, stime
    // The start is counted in ticks since boot, so the boot time has to be added to get seconds
    // since the epoch.
    figures.start_time = BootTime().value_or(0) + std::stod(field[19]) / ticks;   // starttime
    figures.virtual_bytes = std::stod(field[20]);                                 // vsize
    // The resident size is in pages, unlike the virtual size, which is already in bytes: 2560
    // pages of 4096 bytes are 10485760 bytes.
    figures.resident_bytes = std::stod(field[21]) * page;                         // rss
  } catch (const std::exception&) {
    return std::nullopt;
  }
  figures.open_fds = OpenDescriptors();
  rlimit limit{};
  // If the limit cannot be read, max_fds keeps its 0 and the other figures are still returned.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) figures.max_fds = static_cast<double>(limit.rlim_cur);
  return figures;
}

std::vector<MetricFamily> MetricFamilies(const MetricsSnapshot& snapshot, const BuildInfo& build,
                                         const std::optional<ProcessFigures>& process) {
  std::vector<MetricFamily> families;
  // Only saves reallocations and sets no limit. A scrape with hosts and process figures has 26
  // families, and the vector grows as needed.
  families.reserve(24);
  AddRuleFamilies(snapshot, families);
  AddHostFamilies(snapshot, families);
  AddPeriodFamilies(snapshot, families);
  AddInterfaceFamilies(snapshot, families);
  AddPacketFamilies(snapshot, families);
  MetricFamily info =
      Family("ferlux_build_info", "The version of the service and of libpcap.", MetricType::Gauge);
  // The value is a constant 1, since the information is in the labels.
  AddSample(info, 1, {{"version", build.version}, {"libpcap", ValidUtf8(build.libpcap)}});
  families.push_back(std::move(info));
  if (process) AddProcessFamilies(*process, families);
  return families;
}

std::string MetricsText(const std::vector<MetricFamily>& families) {
  return prometheus::TextSerializer().Serialize(families);
}

std::string ValidUtf8(std::string_view text) {
  std::string valid;
  // A first guess of the size: valid text keeps its length, but each replaced byte becomes three.
  valid.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      // U+FFFD in UTF-8. Only one byte is skipped, so the scan picks up again at the next possible
      // start and good text after a bad byte survives. The cut sequence E2 82 yields two
      // replacements, one for each byte.
      valid += "\xEF\xBF\xBD";
      ++i;
    } else {
      valid.append(text.substr(i, length));
      i += length;
    }
  }
  return valid;
}

std::optional<std::string> ParseMetricsAddress(std::string_view text) {
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:9469"
  // splits into "[::1]" and "9469".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !ParsePort(text.substr(colon + 1))) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    if (!IsAddress(AF_INET6, host.substr(1, host.size() - 2))) return std::nullopt;
  } else if (!IsAddress(AF_INET, host)) {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace ferlux
