// Wildcard masks of the COMMENT filter: "*" and "?" are wildcards, every
// other byte is literal (no escapes). A mask is a singly linked list of
// nodes in mask order; the matcher makes one forward pass over the text and
// never backtracks, so it differs from shell wildcards on purpose:
//   - a "*" always takes at least the one character under it;
//   - a text after a "*" is placed at its first occurrence and never moved;
//   - once the text ends while a "*" is pending, the rest of the mask matches.
// Bytes are compared exactly; callers upper-case both sides for a
// case-insensitive filter.
#ifndef FERLUX_SERVER_MASK_H_
#define FERLUX_SERVER_MASK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ferlux {

enum class MaskKind : std::uint8_t {
  kStar = 0,     // StarNode
  kAnyChar = 1,  // AnyCharNode
  kText = 2,     // TextNode
};

// Base of every node. The list owns its nodes through next; destroying the
// first node releases the whole list (iteratively, so a long mask cannot
// exhaust the stack).
struct MaskNode {
  virtual ~MaskNode();
  MaskNode(const MaskNode&) = delete;
  MaskNode& operator=(const MaskNode&) = delete;

  std::unique_ptr<MaskNode> next;  // none in the last node
  const MaskKind kind;

 protected:
  explicit MaskNode(MaskKind kind) : kind(kind) {}
};

// One "*" of the mask.
struct StarNode final : MaskNode {
  StarNode() : MaskNode(MaskKind::kStar) {}
};

// One "?" of the mask.
struct AnyCharNode final : MaskNode {
  AnyCharNode() : MaskNode(MaskKind::kAnyChar) {}
};

// A run of one or more mask characters without "*" or "?", compared
// literally.
struct TextNode final : MaskNode {
  explicit TextNode(std::string_view text) : MaskNode(MaskKind::kText), text(text) {}
  const std::string text;
};

// A whole mask, by its first node; null for a mask without nodes.
using Mask = std::unique_ptr<MaskNode>;

// The node list of text, one node per wildcard and per literal run, nothing
// merged. Null for an empty text. The text ends at its first 0 byte, as the
// zero-terminated texts of the protocol do.
Mask BuildMask(std::string_view text);

// True iff text matches mask by the single-pass rules above. An absent text
// never matches; a mask without nodes matches only the empty text. The text
// ends at its first 0 byte.
bool MatchMask(const MaskNode* mask, std::optional<std::string_view> text);

// Destroys every node of mask and leaves it null. Null is allowed.
void FreeMask(Mask& mask);

}  // namespace ferlux

#endif  // FERLUX_SERVER_MASK_H_
