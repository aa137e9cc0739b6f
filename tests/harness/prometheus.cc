/*
 * Runs a Prometheus server as a child process and reads its answers over HTTP. The constructor
 * picks a port, writes the configuration into the test's directory and starts the process; callers
 * then use WaitReady before they query. Query takes the number out of the JSON text that Reply
 * fetches, and WaitFor polls it. The TempDir must outlive the server, which keeps its data there.
 */
#include "tests/harness/prometheus.h"

#include <signal.h>

#include <cctype>
#include <chrono>
#include <vector>

namespace ferlux::testing {
namespace {

std::string UrlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // The unsigned type keeps c >> 4 within kHex for bytes above 127; '{' (0x7B) becomes %7B.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

}  // namespace

// A non-empty settings must end with a newline, or static_configs would join its last line.
std::string ScrapeJob(const std::string& name, std::uint16_t target, const std::string& settings) {
  return "  - job_name: " + name + "\n" + settings + "    static_configs:\n" +
         "      - targets: ['127.0.0.1:" + std::to_string(target) + "']\n";
}

PrometheusServer::PrometheusServer(const TempDir& dir, const std::string& jobs)
    : port_(FreePort()) {
  const std::string config =
      dir.Write("prometheus.yml",
                "global:\n  scrape_interval: 200ms\n  scrape_timeout: 200ms\n"
                "scrape_configs:\n" +
                    jobs);
  // The harness's process runner starts whatever FERLUX_EXE names.
  ScopedEnv exe("FERLUX_EXE", kPrometheus);
  process_ = std::make_unique<FerluxProcess>(std::vector<std::string>{
      "--config.file=" + config, "--storage.tsdb.path=" + dir.File("prometheus-data"),
      "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"});
}

PrometheusServer::~PrometheusServer() {
  // Asks for an orderly end first; Wait limits how long that may take.
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(10));
}

bool PrometheusServer::WaitReady() {
  return WaitUntil([&] { return !HttpGet(port_, "/-/ready").empty(); }, std::chrono::seconds(30));
}

std::string PrometheusServer::Reply(const std::string& query) {
  return HttpGet(port_, "/api/v1/query?query=" + UrlEncode(query));
}

std::optional<double> PrometheusServer::Query(const std::string& query) {
  const std::string reply = Reply(query);
  const std::string key = "\"value\":[";
  const std::size_t value = reply.find(key);
  // Exactly one sample must be present, so a second key counts as no answer.
  if (value == std::string::npos || reply.find(key, value + 1) != std::string::npos) {
    return std::nullopt;  // no sample, or more than one
  }
  // In "value":[1700000000,"42"] the comma skips the time stamp, and stod reads 42 up to the
  // closing quote.
  const std::size_t quote = reply.find('"', reply.find(',', value));
  if (quote == std::string::npos) return std::nullopt;
  return std::stod(reply.substr(quote + 1));
}

bool PrometheusServer::WaitFor(const std::string& query, double want) {
  // An empty optional never equals want, so a missing sample just keeps the polling going.
  return WaitUntil([&] { return Query(query) == want; }, std::chrono::seconds(20));
}

}  // namespace ferlux::testing
