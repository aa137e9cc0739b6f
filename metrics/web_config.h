// The web configuration of the metrics endpoint (the METRICSCONFIG file):
// the YAML file that Prometheus exporters read, with TLS and basic
// authentication:
//
//   tls_server_config:
//     cert_file: server.crt      # PEM; relative names are beside this file
//     key_file: server.key
//     min_version: TLS12         # optional: TLS10, TLS11, TLS12 (default), TLS13
//     max_version: TLS13         # optional
//   basic_auth_users:
//     prometheus: $2y$10$...     # bcrypt ($2a$, $2b$ or $2y$)
//
// An empty file is plain HTTP without authentication. Any other key, and
// the exporters' keys this endpoint does not implement (client
// certificates, cipher suites, HTTP headers), are refused rather than
// ignored: a setting that is silently dropped would leave the endpoint less
// protected than its operator believes.
#ifndef FERLUX_METRICS_WEB_CONFIG_H_
#define FERLUX_METRICS_WEB_CONFIG_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ferlux {

struct WebConfig {
  // Both empty, or both the PEM text of the files (TLS on).
  std::string cert_pem;
  std::string key_pem;
  // The TLS versions allowed, as a GnuTLS priority string; meaningful only
  // with TLS.
  std::string tls_priorities;
  // User name to bcrypt hash; empty: no authentication.
  std::map<std::string, std::string> users;

  bool Tls() const { return !cert_pem.empty(); }
};

// Reads the file at path. On failure returns nullopt with error saying what
// is wrong and where: `<what> in "<path>" at line <l>, column <c>` (1-based),
// or the file that cannot be read and why.
std::optional<WebConfig> ReadWebConfig(const std::string& path, std::string& error);

// True iff text has the form of a bcrypt hash: $2a$, $2b$ or $2y$, a cost
// of two digits from 04 to 31, "$" and 53 characters of its alphabet.
bool IsBcryptHash(std::string_view text);

// True iff password is the one hashed in hash (checked with the system's
// crypt). Takes 2^cost rounds of bcrypt: tens of milliseconds at cost 10.
bool BcryptMatches(const std::string& hash, const std::string& password);

}  // namespace ferlux

#endif  // FERLUX_METRICS_WEB_CONFIG_H_
