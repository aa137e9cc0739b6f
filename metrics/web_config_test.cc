// The web configuration reader: a whole file, what an empty one means,
// then its faults, each with the exact message and position; and the
// bcrypt check.
#include "metrics/web_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/harness/temp_dir.h"

namespace ferlux {
namespace {

using testing::ScopedWorkingDir;
using testing::TempDir;

// Both hashes have cost 04, the lowest that IsBcryptHash accepts, so a check takes 2^4 = 16 rounds
// and the tests stay quick. The bcrypt test edits this text by position: the variant letter is at
// index 2, the cost at 4 and 5, and the 53 characters of salt and digest start at 7, 60 characters
// in all.
constexpr char kSecretHash[] = "$2y$04$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW";
constexpr char kDummyHash[] = "$2b$04$abcdefghijklmnopqrstuuPmwPtG4.O38q16.6pKijY2q7.1K/7xu";

// A key and a certificate for it made by openssl in dir, and a second key.
void MakeTlsFiles(const TempDir& dir) {
  // The steps are joined by &&, so the exit status covers the cd and both openssl runs. -nodes
  // leaves the key unencrypted, so it can be loaded without a passphrase. other.key is a valid key
  // of the same curve that does not belong to server.crt, which the mismatch case needs.
  const std::string command =
      "cd '" + dir.path() +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout server.key -out server.crt -subj /CN=localhost -days 1 2>/dev/null && "
      "openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out other.key "
      "2>/dev/null";
  // ASSERT_EQ needs a function that returns void and leaves only this one. Because SetUp calls it,
  // GoogleTest then skips the test body, so no test runs against missing files.
  ASSERT_EQ(std::system(command.c_str()), 0);
}

class WebConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeTlsFiles(dir_); }

  // May be called several times in one test, each time with a new text for web.yml. Clearing
  // error_ first keeps a message of an earlier call from passing for one of this call.
  std::optional<WebConfig> Read(const std::string& text) {
    dir_.Write("web.yml", text);
    error_.clear();
    // The reader quotes the path as given, so a relative name keeps the temporary directory out of
    // the expected messages.
    return ReadWebConfig("web.yml", error_);
  }

  TempDir dir_;
  // Must stay below dir_: members are initialised in the order of declaration, and this one needs
  // dir_.path(). Destruction runs in reverse, so it goes before dir_ does.
  ScopedWorkingDir in_dir_{dir_.path()};
  std::string error_;
};

TEST_F(WebConfigTest, AWholeFile) {
  // Mixes the forms a file may use: a relative certificate name beside a key path from dir_.File,
  // and a plain user entry beside one with quoted name and hash.
  const auto config = Read(
      "# TLS and two users\n"
      "tls_server_config:\n"
      "  cert_file: server.crt\n"
      "  key_file: " +
      dir_.File("server.key") +
      "\n"
      "  min_version: TLS13\n"
      "basic_auth_users:\n"
      "  prometheus: " +
      kSecretHash + "\n  'other': \"" + kDummyHash + "\"\n");
  // Asserted rather than expected, because the lines below dereference the optional.
  ASSERT_TRUE(config) << error_;
  EXPECT_TRUE(config->Tls());
  EXPECT_EQ(config->cert_pem, dir_.Read("server.crt"));
  EXPECT_EQ(config->key_pem, dir_.Read("server.key"));
  // -VERS-ALL clears the versions that NORMAL brings, then the allowed ones are added back. With
  // min_version TLS13 and no max_version only TLS 1.3 is left, so a missing maximum means the
  // highest.
  EXPECT_EQ(config->tls_priorities, "NORMAL:-VERS-ALL:+VERS-TLS1.3");
  EXPECT_EQ(config->users.size(), 2u);
  EXPECT_EQ(config->users.at("prometheus"), kSecretHash);
  EXPECT_EQ(config->users.at("other"), kDummyHash);

  // The exporters' default: TLS 1.2 and 1.3.
  const auto plain_versions = Read(
      "tls_server_config:\n  cert_file: server.crt\n"
      "  key_file: server.key\n");
  ASSERT_TRUE(plain_versions) << error_;
  EXPECT_EQ(plain_versions->tls_priorities, "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.3");
  EXPECT_TRUE(plain_versions->users.empty());
}

TEST_F(WebConfigTest, AnEmptyFileIsPlainHttpForEveryone) {
  // Three ways to hold no settings: no bytes, only a comment, and a document marker with nothing
  // behind it. Each must be read as success, not as "must be a mapping".
  for (const char* text : {"", "# nothing\n", "---\n"}) {
    const auto config = Read(text);
    ASSERT_TRUE(config) << error_;
    EXPECT_FALSE(config->Tls());
    EXPECT_TRUE(config->users.empty());
  }
}

// ---- Faults ----

TEST_F(WebConfigTest, FaultsSayWhatAndWhere) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"tls_server_config: [", "end of sequence flow not found in \"web.yml\" at line 1, column 1"},
      {"- a\n", "the web configuration must be a mapping in \"web.yml\" at line 1, column 1"},
      {"http_server_config:\n  http2: false\n",
       "key \"http_server_config\" is not supported in the web configuration in \"web.yml\" at "
       "line 1, column 1"},
      {"basic_auth_users: {}\nbasic_auth_users: {}\n",
       "key \"basic_auth_users\" given twice in \"web.yml\" at line 2, column 1"},
      {"tls_server_config:\n  key_file: server.key\n",
       "tls_server_config has no cert_file in \"web.yml\" at line 2, column 3"},
      {"tls_server_config:\n  cert_file: server.crt\n",
       "tls_server_config has no key_file in \"web.yml\" at line 2, column 3"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
       "  client_ca_file: ca.crt\n",
       "key \"client_ca_file\" is not supported in tls_server_config in \"web.yml\" at line 4, "
       "column 3"},
      {"tls_server_config:\n  cert_file: missing.crt\n  key_file: server.key\n",
       "cert_file: cannot read \"missing.crt\": No such file or directory in \"web.yml\" at line "
       "2, column 14"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: other.key\n",
       "cert_file \"server.crt\" with key_file \"other.key\": The certificate and the given key "
       "do not match. in \"web.yml\" at line 2, column 14"},
      {"tls_server_config:\n  cert_file: server.key\n  key_file: server.key\n",
       "cert_file \"server.key\" with key_file \"server.key\": Base64 decoding error. "
       "in \"web.yml\" at line 2, column 14"},
      {"tls_server_config:\n  cert_file: [server.crt]\n  key_file: server.key\n",
       "cert_file must be a string in \"web.yml\" at line 2, column 14"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
       "  min_version: TLS14\n",
       "min_version \"TLS14\" is none of TLS10, TLS11, TLS12, TLS13 in \"web.yml\" at line 4, "
       "column 16"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
       "  min_version: TLS13\n  max_version: TLS12\n",
       "min_version is above max_version in \"web.yml\" at line 5, column 16"},
      {"basic_auth_users:\n  prometheus: secret\n",
       "the hash of \"prometheus\" is not a bcrypt hash in \"web.yml\" at line 2, column 15"},
      {"basic_auth_users:\n  prometheus:\n",
       "the hash of \"prometheus\" must be a string in \"web.yml\" at line 3, column 1"},
      {"basic_auth_users:\n  \"a:b\": x\n",
       "user name \"a:b\" is empty or holds \":\" in \"web.yml\" at line 2, column 3"},
      {"basic_auth_users:\n  - prometheus\n",
       "basic_auth_users must be a mapping in \"web.yml\" at line 2, column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(Read(c.text));
    // The whole message is compared, including words that come from the libraries and the system,
    // so a change in their wording fails here too.
    EXPECT_EQ(error_, c.error);
  }
  // A file that cannot be read has no line or column to report. error_ still holds the message of
  // the last case here, so the next check also shows that the reader replaces the text.
  EXPECT_FALSE(ReadWebConfig("absent.yml", error_));
  EXPECT_EQ(error_, "cannot read \"absent.yml\": No such file or directory");
}

TEST(BcryptTest, HashFormAndPasswordCheck) {
  EXPECT_TRUE(BcryptMatches(kSecretHash, "secret"));
  EXPECT_TRUE(BcryptMatches(kDummyHash, "dummy"));
  // $2y$ and $2b$ are the same hash under two names.
  EXPECT_TRUE(BcryptMatches(std::string(kSecretHash).replace(2, 1, "b"), "secret"));
  // Near misses: nothing at all, another case, a trailing space, and the password of the other
  // hash.
  for (const char* wrong : {"", "Secret", "secret ", "dummy"}) {
    EXPECT_FALSE(BcryptMatches(kSecretHash, wrong)) << wrong;
  }
  // Each text breaks one rule of the form and keeps the rest. The substr is one character short of
  // 60, while the $1$ text has the right length, 12 + 48 = 60, and fails by its scheme.
  for (const std::string& bad : {
           std::string(kSecretHash).replace(2, 1, "x"),   // no such variant
           std::string(kSecretHash).replace(4, 2, "03"),  // cost below 4
           std::string(kSecretHash).replace(4, 2, "32"),  // cost above 31
           std::string(kSecretHash).replace(10, 1, "!"),  // not of the alphabet
           std::string(kSecretHash).substr(0, 59),
           std::string("$1$abcdefgh$") + std::string(48, 'a'),
       }) {
    EXPECT_FALSE(IsBcryptHash(bad)) << bad;
    // A malformed hash must give a plain false, even with the password that the unedited hash
    // accepts.
    EXPECT_FALSE(BcryptMatches(bad, "secret")) << bad;
  }
  EXPECT_TRUE(IsBcryptHash(kSecretHash));
}

}  // namespace
}  // namespace ferlux
