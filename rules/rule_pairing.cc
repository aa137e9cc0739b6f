/*
 * Decides which saved rule each fresh rule continues. A rule is first reduced to a key: its
 * comment, if it has one, and its criteria text, built line by line in the order the lines arrive.
 * Pairing then runs from the strongest evidence to the weakest: unique comment, unique criteria,
 * equal position. The passes share the record of what is already paired, so an earlier pairing is
 * never undone and no saved rule is used twice.
 */
#include "rules/rule_pairing.h"

#include <map>

#include "rules/rule_text.h"
#include "support/text.h"

namespace ferlux {
namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

// "KEYWORD value" of one line as the lexer reads it: blanks around the line
// dropped, the keyword upper-cased, one space before the value.
void AddNormalisedLine(PairingKey& key, std::string_view line) {
  line = TrimBlanks(line);
  std::size_t separator = 0;
  while (separator < line.size() && !IsSeparator(line[separator])) ++separator;
  // A line without a separator leaves both positions at its end, so the value is empty.
  std::size_t value = separator;
  while (value < line.size() && IsSeparator(line[value])) ++value;
  AddCriteriaLine(key, UpperCased(std::string(line.substr(0, separator))), line.substr(value));
}

// Pairs, among the unpaired, the rules whose key (key_of gives none for a
// rule without one) is unique on both sides.
template <class KeyOf>
void PairUnique(const std::vector<PairingKey>& saved, const std::vector<PairingKey>& fresh,
                std::vector<bool>& saved_paired, std::vector<std::optional<std::size_t>>& pairs,
                KeyOf key_of) {
  struct Seen {
    int saved = 0;
    int fresh = 0;
    // The last saved rule with this key, so it identifies the rule only while the saved count is
    // 1.
    std::size_t saved_index = 0;
  };
  std::map<std::string, Seen> seen;
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved_paired[i]) continue;
    if (const std::string* key = key_of(saved[i])) {
      Seen& entry = seen[*key];
      ++entry.saved;
      entry.saved_index = i;
    }
  }
  for (std::size_t j = 0; j < fresh.size(); ++j) {
    if (pairs[j]) continue;
    if (const std::string* key = key_of(fresh[j])) {
      if (const auto found = seen.find(*key); found != seen.end()) ++found->second.fresh;
    }
  }
  // Uniqueness is known only once both sides are counted, hence the second walk. A comment found
  // once in saved but twice in fresh pairs neither here; those rules stay open for the next pass.
  for (std::size_t j = 0; j < fresh.size(); ++j) {
    if (pairs[j]) continue;
    const std::string* key = key_of(fresh[j]);
    if (key == nullptr) continue;
    const auto found = seen.find(*key);
    if (found == seen.end() || found->second.saved != 1 || found->second.fresh != 1) continue;
    pairs[j] = found->second.saved_index;
    saved_paired[found->second.saved_index] = true;
  }
}

}  // namespace

PairingKey PairingKeyOf(const Rule& rule, const InterfaceTable& interfaces) {
  PairingKey key;
  if (!rule.Comment.empty()) key.comment = rule.Comment;
  std::string block;
  // The number 0 and the zero counter are placeholders: neither reaches the key.
  AppendRuleBlock(block, rule, 0, ByteCounter{0}, interfaces);
  std::size_t begin = 0;
  for (std::size_t end; (end = block.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
    const std::string_view line(block.data() + begin, end - begin);
    if (begin == 0) {
      AddRuleLine(key, line.substr(line.find(' ') + 1));
    } else {
      AddNormalisedLine(key, line);
    }
  }
  return key;
}

void AddRuleLine(PairingKey& key, std::string_view params) {
  // "n calc": the number plays no part in the criteria.
  const std::size_t space = params.rfind(' ');
  key.criteria +=
      UpperCased(std::string(space == std::string_view::npos ? params : params.substr(space + 1)));
  key.criteria += '\n';
}

// The keyword must already be upper-case, since the comparison is exact.
void AddCriteriaLine(PairingKey& key, std::string_view keyword, std::string_view params) {
  // The comment, the counter and the end of the block are not criteria.
  if (keyword == "COMMENT" || keyword == "BYTES" || keyword == "END") return;
  key.criteria += keyword;
  key.criteria += ' ';
  key.criteria += params;
  key.criteria += '\n';
}

std::vector<std::optional<std::size_t>> PairRules(const std::vector<PairingKey>& saved,
                                                  const std::vector<PairingKey>& fresh) {
  std::vector<std::optional<std::size_t>> pairs(fresh.size());
  std::vector<bool> saved_paired(saved.size(), false);
  // The key is returned as a pointer into the vectors, null when there is no comment, so
  // uncommented rules are not grouped together.
  PairUnique(saved, fresh, saved_paired, pairs, [](const PairingKey& key) {
    return key.comment ? &*key.comment : static_cast<const std::string*>(nullptr);
  });
  PairUnique(saved, fresh, saved_paired, pairs,
             [](const PairingKey& key) { return &key.criteria; });
  // Position is the last resort and ignores differing criteria. With 3 saved and 4 fresh rules,
  // the fourth fresh rule has no counterpart and stays without a value.
  for (std::size_t j = 0; j < fresh.size() && j < saved.size(); ++j) {
    if (!pairs[j] && !saved_paired[j]) {
      pairs[j] = j;
      saved_paired[j] = true;
    }
  }
  return pairs;
}

std::string NotCarriedLine(std::size_t number, const std::optional<std::string>& comment,
                           const std::string& source, std::uint64_t bytes) {
  std::string line = "Warning: rule " + std::to_string(number);
  if (comment) line += " (\"" + *comment + "\")";
  return line + " of " + source + " is not in the rules list: its " + std::to_string(bytes) +
         " bytes are not carried";
}

}  // namespace ferlux
