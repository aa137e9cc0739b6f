// The metrics of the service: the families served on GET /metrics
// (metrics/endpoint.h) in the Prometheus text exposition format, rendered
// by the Prometheus client library's core.
//
// Every scrape takes one MetricsSnapshot from a MetricsSource and renders
// all metric families from that one snapshot, so the figures of one scrape
// belong together. The snapshot's source is the service's business; this
// module only names, labels and renders what it is given.
//
// Metric families (names and labels are what dashboards and alerts rely on):
//   ferlux_rule_bytes_total, ferlux_rule_packets_total   counters since start,
//   ferlux_rule_period_bytes                             gauge, this period,
//       each with the labels rule, action (calc or deny) and comment;
//   ferlux_period_start_timestamp_seconds, ferlux_resets_total,
//   ferlux_statistics_saves_total, ferlux_statistics_save_failures_total,
//   ferlux_statistics_last_save_timestamp_seconds;
//   ferlux_interface_frames_total, ferlux_interface_dropped_total (label
//       where = kernel or interface), ferlux_interface_read_errors_total,
//       each with the label interface;
//   ferlux_frames_undecoded_total with the labels interface and reason, and
//       (for one release more) one sample without labels, their sum;
//   ferlux_packets_skipped_total, ferlux_packets_unmatched_total,
//   ferlux_repeat_window_overflow_total,
//   ferlux_monitoring_clients,
//   ferlux_build_info (labels version and libpcap, value 1);
//   ferlux_host_bytes_total, ferlux_host_packets_total   counters since the
//       host took its slot, labels rule, comment, host and direction (sent
//       or received), for the hosts the source chose and "other";
//   process_cpu_seconds_total, process_open_fds, process_max_fds,
//   process_virtual_memory_bytes, process_resident_memory_bytes,
//   process_start_time_seconds.
#ifndef FERLUX_METRICS_METRICS_H_
#define FERLUX_METRICS_METRICS_H_

#include <prometheus/metric_family.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferlux {

struct RuleFigures {
  std::uint32_t number = 0;  // the rule's position in the list
  bool calc = true;          // false: a deny rule
  std::string comment;       // as stored; may be empty
  std::uint64_t bytes_total = 0;
  std::uint64_t packets_total = 0;
  std::uint64_t period_bytes = 0;
};

// The since-start counts of one host of a HOSTS rule, or of the rule's
// hosts beyond the top ones ("other").
struct HostMetricFigures {
  std::uint32_t rule = 0;
  std::string comment;
  std::string host;  // "192.168.1.5", "2001:db8:10:1::/64" or "other"
  std::uint64_t sent_bytes = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t received_packets = 0;
};

// Frames of one interface not decoded for one reason.
struct UndecodedFigure {
  std::string reason;  // link_type, not_ip, too_short, truncated_ipv6
  std::uint64_t frames = 0;
};

struct InterfaceFigures {
  std::string name;
  std::uint64_t frames = 0;             // frames read
  std::uint64_t dropped_kernel = 0;     // dropped before capture: no room in the buffer
  std::uint64_t dropped_interface = 0;  // dropped by the interface or its driver
  std::uint64_t read_errors = 0;
  std::vector<UndecodedFigure> undecoded;  // by reason
  bool up = true;                          // captured now, not lost
};

// The figures of one instant. Times are seconds since the epoch; 0 stands
// for "not known" (no save yet, a period start that cannot be read).
struct MetricsSnapshot {
  std::vector<RuleFigures> rules;
  std::vector<HostMetricFigures> hosts;  // by rule, the chosen hosts, then other
  std::int64_t period_start = 0;
  std::uint64_t resets = 0;
  std::uint64_t saves = 0;
  std::uint64_t save_failures = 0;
  std::int64_t last_save = 0;
  std::vector<InterfaceFigures> interfaces;
  std::uint64_t packets_skipped = 0;
  std::uint64_t packets_unmatched = 0;
  std::uint64_t repeat_window_overflow = 0;
  std::uint64_t frames_undecoded = 0;  // the sum over the interfaces and reasons
  std::int64_t monitoring_clients = 0;
};

// What the endpoint reads once per scrape.
class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  // Fills snapshot (a fresh one each time) with the figures of this moment.
  // Called on the endpoint's own threads, possibly by two scrapes at once,
  // so implementations must be thread-safe; must not block counting for
  // longer than one read of the counters.
  virtual void Fill(MetricsSnapshot& snapshot) = 0;
};

struct BuildInfo {
  std::string version;
  std::string libpcap;
};

// The process's own figures, from /proc/self.
struct ProcessFigures {
  double cpu_seconds = 0;
  double open_fds = 0;
  double max_fds = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
  double start_time = 0;  // seconds since the epoch
};

// Reads the figures above; nullopt when /proc cannot be read.
std::optional<ProcessFigures> ReadProcessFigures();

// Every metric family of one scrape. process_ families only with process.
std::vector<prometheus::MetricFamily> MetricFamilies(const MetricsSnapshot& snapshot,
                                                     const BuildInfo& build,
                                                     const std::optional<ProcessFigures>& process);

// The families in the text exposition format (version 0.0.4).
std::string MetricsText(const std::vector<prometheus::MetricFamily>& families);

// text with every byte sequence that is not UTF-8 replaced by U+FFFD:
// Prometheus refuses a whole scrape over one such label value, and rule
// comments are bytes from a file of any encoding.
std::string ValidUtf8(std::string_view text);

// Checks a METRICS value: an IPv4 address and a port ("127.0.0.1:9469"), or
// an IPv6 address in brackets and a port ("[::1]:9469"); the port 1..65535
// in decimal. Returns the value as the endpoint takes it, nullopt otherwise.
std::optional<std::string> ParseMetricsAddress(std::string_view text);

}  // namespace ferlux

#endif  // FERLUX_METRICS_METRICS_H_
