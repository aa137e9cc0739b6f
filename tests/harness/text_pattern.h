// Matching texts whose figures vary (dates, ticks, byte counts) against a
// pattern, and counting what a text holds. Header-only, so unit tests can use
// it without the harness library.
#ifndef FERLUX_TESTS_HARNESS_TEXT_PATTERN_H_
#define FERLUX_TESTS_HARNESS_TEXT_PATTERN_H_

#include <cctype>
#include <string>

namespace ferlux::testing {

// True when text fits pattern, where "#" stands for one digit and "*" for
// one or more digits; every other pattern character is literal.
inline bool FitsPattern(const std::string& text, const std::string& pattern) {
  const auto digit = [&](std::size_t at) {
    return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
  };
  std::size_t at = 0;
  for (const char p : pattern) {
    if (p == '#' || p == '*') {
      if (!digit(at)) return false;
      ++at;
      while (p == '*' && digit(at)) ++at;
    } else {
      if (at >= text.size() || text[at] != p) return false;
      ++at;
    }
  }
  return at == text.size();
}

// True for a console line of the control thread (a save, a reset, a received
// signal): it starts with the date and time, "24/12/2026 13:05:00 ".
inline bool IsDatedLine(const std::string& line) {
  constexpr std::size_t kDateTimeAndSpace = 20;
  return line.size() > kDateTimeAndSpace &&
         FitsPattern(line.substr(0, kDateTimeAndSpace), "##/##/#### ##:##:## ");
}

// How often part stands in text, overlapping occurrences included.
inline std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace ferlux::testing

#endif  // FERLUX_TESTS_HARNESS_TEXT_PATTERN_H_
