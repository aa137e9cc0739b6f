// The metric families rendered from a fixed snapshot, the label values that
// must be made safe and the METRICS address syntax.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace ferlux {
namespace {

// Figures that share an unlabelled or similar line mostly differ, so that a swapped field shows up
// in the text. The second rule covers the deny action and a comment with characters that need
// escaping.
MetricsSnapshot Fixture() {
  MetricsSnapshot snapshot;
  snapshot.rules = {{0, true, "web", 5000, 7, 1200}, {1, false, "say \"hi\"\\\n", 0, 0, 0}};
  snapshot.period_start = 1798117200;
  snapshot.resets = 2;
  snapshot.saves = 5;
  snapshot.save_failures = 1;
  snapshot.last_save = 1798120800;
  // Values follow the member order: frames, kernel drops, interface drops, read errors, then the
  // reasons. The up member is not given and keeps its default, true. The reasons 6 and 4 must add
  // up to frames_undecoded below.
  snapshot.interfaces = {{"lan0", 100, 3, 4, 1, {{"not_ip", 6}, {"too_short", 4}}}};
  snapshot.packets_skipped = 8;
  snapshot.packets_unmatched = 9;
  snapshot.repeat_window_overflow = 11;
  snapshot.frames_undecoded = 10;
  snapshot.monitoring_clients = 2;
  return snapshot;
}

// Matches whole lines only: the line feed put in front lets the first line match too, and the one
// behind keeps "ferlux_resets_total 2" from matching a line that ends in 25.
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsTextTest, EveryFigureOfTheSnapshotAppearsUnderItsNameAndLabels) {
  // The empty braces at the end are an absent ProcessFigures, which the last check of this test
  // depends on.
  const std::string text = MetricsText(MetricFamilies(Fixture(), {"1.0.0", "1.10.3"}, {}));
  for (const char* line : {
           "# TYPE ferlux_rule_bytes_total counter",
           "ferlux_rule_bytes_total{rule=\"0\",action=\"calc\",comment=\"web\"} 5000",
           "ferlux_rule_packets_total{rule=\"0\",action=\"calc\",comment=\"web\"} 7",
           "# TYPE ferlux_rule_period_bytes gauge",
           "ferlux_rule_period_bytes{rule=\"0\",action=\"calc\",comment=\"web\"} 1200",
           // Quote, backslash and line feed escaped as the format wants.
           "ferlux_rule_bytes_total{rule=\"1\",action=\"deny\",comment=\"say \\\"hi\\\"\\\\\\n\"} "
           "0",
           "ferlux_period_start_timestamp_seconds 1798117200",
           "ferlux_resets_total 2",
           "ferlux_statistics_saves_total 5",
           "ferlux_statistics_save_failures_total 1",
           "ferlux_statistics_last_save_timestamp_seconds 1798120800",
           "ferlux_interface_frames_total{interface=\"lan0\"} 100",
           "ferlux_interface_dropped_total{interface=\"lan0\",where=\"kernel\"} 3",
           "ferlux_interface_dropped_total{interface=\"lan0\",where=\"interface\"} 4",
           "ferlux_interface_read_errors_total{interface=\"lan0\"} 1",
           "ferlux_packets_skipped_total 8",
           "ferlux_packets_unmatched_total 9",
           "# TYPE ferlux_repeat_window_overflow_total counter",
           "ferlux_repeat_window_overflow_total 11",
           "ferlux_frames_undecoded_total 10",
           "ferlux_frames_undecoded_total{interface=\"lan0\",reason=\"not_ip\"} 6",
           "ferlux_frames_undecoded_total{interface=\"lan0\",reason=\"too_short\"} 4",
           "# TYPE ferlux_monitoring_clients gauge",
           "ferlux_monitoring_clients 2",
           "ferlux_build_info{version=\"1.0.0\",libpcap=\"1.10.3\"} 1",
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  }
  // Without process figures no process_ family may appear, not even its header.
  EXPECT_EQ(text.find("process_"), std::string::npos);
}

TEST(MetricsTextTest, ProcessFiguresOfThisProcess) {
  const std::optional<ProcessFigures> process = ReadProcessFigures();
  ASSERT_TRUE(process);
  // More than 1 MiB, which a plain page count would hardly reach, so this also checks the
  // multiplication by the page size.
  EXPECT_GT(process->resident_bytes, 1 << 20);
  EXPECT_GE(process->open_fds, 3);  // standard input, output and error
  // A start time that lacked the boot time would be just seconds since boot, far below this bound.
  EXPECT_GT(process->start_time, 1.5e9);
  // The boot time is in whole seconds, so the sum can be off by a fraction; the extra second
  // allows for that.
  EXPECT_LE(process->start_time, static_cast<double>(time(nullptr)) + 1);
  const std::string text = MetricsText(MetricFamilies({}, {}, process));
  // The leading line feed can be required because the process families come after the others, even
  // for an empty snapshot.
  EXPECT_NE(text.find("\n# TYPE process_cpu_seconds_total counter\n"), std::string::npos) << text;
}

TEST(MetricsTextTest, LabelValuesThatAreNotUtf8GetTheReplacementCharacter) {
  // The number of replacements is checked as well as their place. In the surrogate case the lead
  // byte is refused because of its second byte, and the two bytes left over cannot start a
  // sequence, which makes three.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},                            // UTF-8 stays
      {"caf\xE9", "caf\xEF\xBF\xBD"},                            // Latin-1 e acute
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // four bytes
      {"\xF4\x90\x80\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // > U+10FFFF
      {"ab\xE2\x82", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},                                // cut at the end
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.out) << c.in;
}

TEST(MetricsAddressTest, AcceptedAndRefusedValues) {
  for (const char* good : {"127.0.0.1:9469", "0.0.0.0:9469", "[::1]:9469", "[::]:1",
                           "10.1.2.3:65535", "[fe80::1]:80"}) {
    // The value must come back unchanged, brackets included.
    EXPECT_EQ(ParseMetricsAddress(good), std::string(good)) << good;
  }
  // These reach different checks: no colon, an empty or out-of-range port, characters before or
  // after a number, a host name where only numeric addresses are taken, an IPv4 address with too
  // few parts, and brackets that are missing, unpaired, empty or put around IPv4.
  for (const char* bad :
       {"", "9469", ":9469", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
        "127.0.0.1:+80", "127.0.0.1:80 ", " 127.0.0.1:80", "localhost:9469", "10.1:9469",
        "::1:9469", "[::1:9469", "[127.0.0.1]:80", "[]:80", "127.0.0.1:94a9"}) {
    EXPECT_FALSE(ParseMetricsAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace ferlux
