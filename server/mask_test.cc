// The wildcard masks: node lists built from mask texts and the single-pass
// matcher, whose results differ from shell wildcards on purpose.
#include "server/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferlux {
namespace {

struct MatchCase {
  const char* mask;
  const char* text;
  bool matches;
};

// Every row is part of the server's observable behaviour.
const MatchCase kMatchCases[] = {
    {"*", "", false},
    {"*", "A", true},
    {"*", "ABC", true},
    {"?", "A", true},
    {"?", "AB", false},
    {"?", "", false},
    {"A?C", "ABC", true},
    {"A?C", "AC", false},
    {"A*", "A", false},
    {"A*", "AB", true},
    {"*A", "BA", true},
    {"*A", "AB", false},
    {"*A", "A", true},
    {"*A", "B", true},
    {"*XYZ", "Q", true},
    {"*XYZ", "QQ", false},
    {"A*B", "AB", true},
    {"A*B", "AXB", true},
    {"A*B", "AXBB", false},
    {"*.TXT", "A.TXT", true},
    {"*.TXT", "A.TXT.TXT", false},
    {"*?", "A", true},
    {"?*", "A", false},
    {"?*", "AB", true},
    {"**", "A", true},
    {"ABC", "ABC", true},
    {"ABC", "ABCD", false},
    {"ABC", "AB", false},
    {"*B*", "ABC", true},
    {"*B*", "AB", false},
    {"*B*", "B", true},
    {"A*B*C", "AXBXC", true},
    // Further cases: no nodes, case, spaces, the server's *MAIL* filter.
    {"", "", true},
    {"", "A", false},
    {"a", "A", false},
    {"A B", "A B", true},
    {"A B", "AB", false},
    {"*MAIL*", "WEB MAIL SERVER", true},
    {"*MAIL*", "MAIL SERVER", false},
    {"*MAIL*", "WEB MAIL", false},
};

TEST(MaskTest, MatchesByTheSinglePassRules) {
  for (const MatchCase& row : kMatchCases) {
    Mask mask = BuildMask(row.mask);
    EXPECT_EQ(MatchMask(mask.get(), std::string_view(row.text)), row.matches)
        << "mask \"" << row.mask << "\" text \"" << row.text << "\"";
    FreeMask(mask);
    EXPECT_EQ(mask, nullptr);
  }
}

TEST(MaskTest, AbsentTextNeverMatches) {
  for (const char* text : {"", "*", "A"}) {
    Mask mask = BuildMask(text);
    EXPECT_FALSE(MatchMask(mask.get(), std::nullopt)) << text;
  }
}

// Kinds and texts of the nodes, in list order: "*", "?" or the run.
std::vector<std::string> Nodes(const Mask& mask) {
  std::vector<std::string> nodes;
  for (const MaskNode* node = mask.get(); node != nullptr; node = node->next.get()) {
    switch (node->kind) {
      case MaskKind::kStar:
        nodes.push_back("*");
        break;
      case MaskKind::kAnyChar:
        nodes.push_back("?");
        break;
      case MaskKind::kText:
        nodes.push_back(static_cast<const TextNode*>(node)->text);
        break;
    }
  }
  return nodes;
}

TEST(MaskTest, BuildsOneNodePerWildcardAndPerLiteralRun) {
  EXPECT_EQ(BuildMask(""), nullptr);
  EXPECT_EQ(Nodes(BuildMask("A B")), std::vector<std::string>({"A B"}));
  EXPECT_EQ(Nodes(BuildMask("**??")), std::vector<std::string>({"*", "*", "?", "?"}));
  EXPECT_EQ(Nodes(BuildMask("AB*C?D E")), std::vector<std::string>({"AB", "*", "C", "?", "D E"}));
  // The texts of the protocol end at their first 0 byte.
  EXPECT_EQ(Nodes(BuildMask(std::string_view("A*\0B", 4))), std::vector<std::string>({"A", "*"}));
}

TEST(MaskTest, LongMaskIsReleasedWithoutDeepRecursion) {
  Mask mask = BuildMask(std::string(200000, '*'));
  EXPECT_TRUE(MatchMask(mask.get(), std::string_view("A")));
  FreeMask(mask);
  Mask none;
  FreeMask(none);
}

}  // namespace
}  // namespace ferlux
