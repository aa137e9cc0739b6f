// The metrics endpoint's web configuration reader on arbitrary file
// contents: the input is split into the YAML file and a second file that
// it may name as its certificate or key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "metrics/web_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ferlux;
  fuzz::StartReaderInput(data, size);
  std::string error;
  const std::optional<WebConfig> config = ReadWebConfig(fuzz::kMainFile, error);
  fuzz::Check(config.has_value() == error.empty(), "a result and an error, or neither");
  if (!config) {
    fuzz::Check(
        error.find(" in \"main\"") != std::string::npos || error.rfind("cannot read", 0) == 0,
        "an error that does not say where");
    return 0;
  }
  fuzz::Check(config->cert_pem.empty() == config->key_pem.empty(), "half a TLS pair");
  for (const auto& [user, hash] : config->users) {
    fuzz::Check(!user.empty() && user.find(':') == std::string::npos,
                "a user name basic "
                "authentication cannot carry");
    fuzz::Check(IsBcryptHash(hash), "a user without a bcrypt hash");
  }
  return 0;
}
