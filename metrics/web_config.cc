/*
 * Reads a YAML file with TLS settings and basic authentication users into a WebConfig, and checks
 * passwords against bcrypt hashes. ReadWebConfig loads the text and ParseWebConfig hands each
 * section to ReadTls or ReadUsers, with ForEachEntry enforcing the rules for keys. A fault at any
 * depth is thrown as a ConfigFault with its position and becomes an error message only in
 * ReadWebConfig, so the caller gets either a fully checked configuration or none. The certificate
 * and key are loaded and tried together during the read, so a pair that does not match is reported
 * along with the other faults.
 */
#include "metrics/web_config.h"

#include <crypt.h>
#include <gnutls/gnutls.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace ferlux {
namespace {

// A fault of the file, at a position of it.
struct ConfigFault {
  // The message without a position; ReadWebConfig adds the path and the place through Where.
  std::string what;
  YAML::Mark mark;
};

// Being noreturn, it lets callers go on as if the check had passed and lets TlsVersion end without
// a return value.
[[noreturn]] void Fault(std::string what, const YAML::Node& node) {
  throw ConfigFault{std::move(what), node.Mark()};
}

std::string Where(const std::string& path, const YAML::Mark& mark) {
  std::string where = " in \"" + path + "\"";
  if (mark.is_null()) return where;
  return where + " at line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1);
}

// The file's bytes, or nullopt with error set.
std::optional<std::string> ReadWhole(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read \"" + path + "\": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream bytes;
  // An empty file gives an empty string, not nullopt, so callers that need content must check for
  // it, as ReadTls does for the certificate.
  bytes << file.rdbuf();
  return bytes.str();
}

std::string Scalar(const YAML::Node& node, const std::string& key) {
  // Numbers and other plain values are scalars too and come back as written, so 123 is taken as
  // "123". A key with nothing after it is null, not a scalar, and is a fault.
  if (!node.IsScalar()) Fault(key + " must be a string", node);
  return node.Scalar();
}

// Every entry of a mapping, key checked against known (what this reader
// implements) and each key at most once.
template <typename OnEntry>
void ForEachEntry(const YAML::Node& map, const std::string& name,
                  const std::set<std::string>& known, OnEntry on_entry) {
  // A section with nothing in it counts as a mapping without entries. An empty file therefore
  // gives a configuration without TLS and users, while an empty tls_server_config still fails in
  // ReadTls for want of cert_file.
  if (map.IsNull()) return;
  if (!map.IsMap()) Fault(name + " must be a mapping", map);
  std::set<std::string> seen;
  for (const auto& entry : map) {
    const std::string key = Scalar(entry.first, "a key");
    // An empty set of known keys means that any key is allowed, which ReadUsers needs because its
    // keys are user names.
    if (!known.empty() && known.count(key) == 0) {
      Fault("key \"" + key + "\" is not supported in " + name, entry.first);
    }
    // Without this check the callback would run twice and the later value would silently replace
    // the earlier one.
    if (!seen.insert(key).second) Fault("key \"" + key + "\" given twice", entry.first);
    on_entry(key, entry.first, entry.second);
  }
}

// A file name of the configuration; relative names are taken from the
// configuration file's directory, as the exporters do.
std::string Beside(const std::string& config_path, const std::string& name) {
  // "tls/cert.pem" beside "/etc/ferlux/web.yml" becomes "/etc/ferlux/tls/cert.pem". If the
  // configuration path has no slash, the name stays as it is.
  if (name.empty() || name.front() == '/') return name;
  const std::size_t slash = config_path.rfind('/');
  return slash == std::string::npos ? name : config_path.substr(0, slash + 1) + name;
}

// The TLS versions of the configuration, oldest first, as GnuTLS names them.
constexpr std::array<std::pair<const char*, const char*>, 4> kTlsVersions = {{
    {"TLS10", "VERS-TLS1.0"},
    {"TLS11", "VERS-TLS1.1"},
    {"TLS12", "VERS-TLS1.2"},
    {"TLS13", "VERS-TLS1.3"},
}};

// Returns an index into kTlsVersions. As the table runs from oldest to newest, ReadTls can compare
// two indexes and loop from one to the other.
std::size_t TlsVersion(const YAML::Node& node, const std::string& key) {
  const std::string name = Scalar(node, key);
  for (std::size_t i = 0; i < kTlsVersions.size(); ++i) {
    if (name == kTlsVersions[i].first) return i;
  }
  Fault(key + " \"" + name + "\" is none of TLS10, TLS11, TLS12, TLS13", node);
}

// Checks that the key is the certificate's, as the TLS library will load
// them; the reason otherwise.
std::optional<std::string> TlsPairFault(const std::string& cert, const std::string& key) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0) return "no memory for TLS";
  // Frees the credentials on every return below. They serve only this trial and are not handed on.
  const std::unique_ptr<gnutls_certificate_credentials_st,
                        void (*)(gnutls_certificate_credentials_t)>
      owner(credentials, gnutls_certificate_free_credentials);
  const auto datum = [](const std::string& text) {
    // The datum points into the string without copying, so the string must outlive the call. The
    // cast is needed because the GnuTLS type has no const pointer.
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                          static_cast<unsigned>(text.size())};
  };
  const gnutls_datum_t cert_datum = datum(cert);
  const gnutls_datum_t key_datum = datum(key);
  const int result = gnutls_certificate_set_x509_key_mem(credentials, &cert_datum, &key_datum,
                                                         GNUTLS_X509_FMT_PEM);
  if (result < 0) return std::string(gnutls_strerror(result));
  return std::nullopt;
}

void ReadTls(const std::string& path, const YAML::Node& tls, WebConfig& config) {
  // The nodes are kept so that later faults can point to their place in the file. The checks wait
  // until all entries are read, since the keys may come in any order.
  std::optional<YAML::Node> cert_node;
  std::optional<YAML::Node> key_node;
  std::optional<YAML::Node> version_node;
  // Index 2 is TLS12 and the last index is TLS13, the range when neither key is given. A
  // max_version of TLS11 alone is a fault, as 2 is above 1.
  std::size_t min_version = 2;
  std::size_t max_version = kTlsVersions.size() - 1;
  ForEachEntry(tls, "tls_server_config", {"cert_file", "key_file", "min_version", "max_version"},
               [&](const std::string& key, const YAML::Node&, const YAML::Node& value) {
                 if (key == "cert_file") cert_node = value;
                 if (key == "key_file") key_node = value;
                 if (key == "min_version") min_version = TlsVersion(value, key);
                 if (key == "max_version") max_version = TlsVersion(value, key);
                 if (key == "min_version" || key == "max_version") version_node = value;
               });
  if (!cert_node) Fault("tls_server_config has no cert_file", tls);
  if (!key_node) Fault("tls_server_config has no key_file", tls);
  // version_node is set whenever this is reached: the defaults are in order, so the bounds can
  // cross only if at least one was given.
  if (min_version > max_version) Fault("min_version is above max_version", *version_node);
  std::string error;
  const std::string cert_file = Beside(path, Scalar(*cert_node, "cert_file"));
  const std::string key_file = Beside(path, Scalar(*key_node, "key_file"));
  const std::optional<std::string> cert = ReadWhole(cert_file, error);
  if (!cert) Fault("cert_file: " + error, *cert_node);
  const std::optional<std::string> key = ReadWhole(key_file, error);
  if (!key) Fault("key_file: " + error, *key_node);
  if (cert->empty()) Fault("cert_file \"" + cert_file + "\" is empty", *cert_node);
  if (const std::optional<std::string> fault = TlsPairFault(*cert, *key)) {
    Fault("cert_file \"" + cert_file + "\" with key_file \"" + key_file + "\": " + *fault,
          *cert_node);
  }
  // The configuration is changed only from here on, after all TLS checks have passed.
  config.cert_pem = *cert;
  config.key_pem = *key;
  // Removes all protocol versions from the GnuTLS defaults, then adds back the chosen ones. The
  // default range ends as "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.3".
  config.tls_priorities = "NORMAL:-VERS-ALL";
  for (std::size_t v = min_version; v <= max_version; ++v) {
    config.tls_priorities += std::string(":+") + kTlsVersions[v].second;
  }
}

void ReadUsers(const YAML::Node& users, WebConfig& config) {
  ForEachEntry(users, "basic_auth_users", {},
               [&](const std::string& user, const YAML::Node& key, const YAML::Node& value) {
                 // Basic authentication sends "user:password" and splits it at the first colon, so
                 // a name with a colon could never match.
                 if (user.empty() || user.find(':') != std::string::npos) {
                   Fault("user name \"" + user + "\" is empty or holds \":\"", key);
                 }
                 const std::string hash = Scalar(value, "the hash of \"" + user + "\"");
                 if (!IsBcryptHash(hash)) {
                   Fault("the hash of \"" + user + "\" is not a bcrypt hash", value);
                 }
                 config.users[user] = hash;
               });
}

WebConfig ParseWebConfig(const std::string& path, const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::ParserException& failure) {
    // Takes msg because what() would already carry a position, and Where adds one.
    throw ConfigFault{failure.msg, failure.mark};
  }
  WebConfig config;
  ForEachEntry(root, "the web configuration", {"tls_server_config", "basic_auth_users"},
               [&](const std::string& key, const YAML::Node&, const YAML::Node& value) {
                 if (key == "tls_server_config") ReadTls(path, value, config);
                 if (key == "basic_auth_users") ReadUsers(value, config);
               });
  return config;
}

bool IsBcryptAlphabet(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

}  // namespace

// On nullopt, error holds the reason; on success it is left untouched.
std::optional<WebConfig> ReadWebConfig(const std::string& path, std::string& error) {
  const std::optional<std::string> text = ReadWhole(path, error);
  if (!text) return std::nullopt;
  try {
    return ParseWebConfig(path, *text);
  } catch (const ConfigFault& fault) {
    error = fault.what + Where(path, fault.mark);
  } catch (const YAML::Exception& failure) {
    error = failure.msg + Where(path, failure.mark);
  }
  return std::nullopt;
}

bool IsBcryptHash(std::string_view text) {
  constexpr std::size_t kLength = 60;
  // The length is tested first, so the fixed indexes after it are in range. A hash is the prefix
  // "$2b$12$" of 7 characters and then 53 characters of salt and digest, 60 in all.
  if (text.size() != kLength || text[0] != '$' || text[1] != '2' || text[3] != '$' ||
      text[6] != '$') {
    return false;
  }
  if (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') return false;
  if (text[4] < '0' || text[4] > '3' || text[5] < '0' || text[5] > '9') return false;
  // Two decimal digits, "12" giving 12. The cost is the base-2 logarithm of the rounds, so 12
  // means 4096, and bcrypt defines 4 to 31.
  const int cost = (text[4] - '0') * 10 + (text[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (std::size_t i = 7; i < kLength; ++i) {
    if (!IsBcryptAlphabet(text[i])) return false;
  }
  return true;
}

bool BcryptMatches(const std::string& hash, const std::string& password) {
  // crypt_r picks its method from the prefix of the hash; this check keeps it to bcrypt.
  if (!IsBcryptHash(hash)) return false;
  auto data = std::make_unique<crypt_data>();  // 32 KiB: not on the stack
  const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
  // A failed crypt_r gives a null pointer or a short string that is no hash. The equal length also
  // keeps the loop below inside both strings. The result can point into data, which must live
  // until the comparison is done.
  if (result == nullptr || std::strlen(result) != hash.size()) return false;
  // Every byte compared, so the time does not tell how much matched.
  unsigned char differ = 0;
  for (std::size_t i = 0; i < hash.size(); ++i) {
    differ |= static_cast<unsigned char>(result[i] ^ hash[i]);
  }
  return differ == 0;
}

}  // namespace ferlux
