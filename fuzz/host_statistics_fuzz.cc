// The host statistics reader on arbitrary file contents. Every record it
// splits must come out the same after it is written again field by field.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/host_statistics.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ferlux;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto rows = ParseHostStatistics(text, error);
  fuzz::Check(rows.has_value() || !error.empty(), "refused without a message");
  const std::string_view line = text.substr(0, std::min(text.find('\n'), text.size()));
  if (const auto fields = SplitCsvRecord(line)) {
    std::string again;
    for (std::size_t i = 0; i < fields->size(); ++i) {
      if (i > 0) again += ',';
      again += CsvField((*fields)[i]);
    }
    const auto reread = SplitCsvRecord(again);
    fuzz::Check(reread.has_value() && *reread == *fields, "a record does not survive a rewrite");
  }
  return 0;
}
