/*
 * Turns a mask text into a linked list of nodes and runs that list once over a subject text.
 * Building and matching both cut their input at the first 0 byte. The matcher moves through text
 * and nodes together, and a star stays pending until a literal run settles where it ends.
 */
#include "server/mask.h"

namespace ferlux {
namespace {

std::string_view UpToZeroByte(std::string_view text) { return text.substr(0, text.find('\0')); }

// Needs position < text.size() and moves it forward by at least one, which is what ends the loop
// in BuildMask.
Mask NodeAt(std::string_view text, std::size_t& position) {
  switch (text[position]) {
    case '*':
      ++position;
      return std::make_unique<StarNode>();
    case '?':
      ++position;
      return std::make_unique<AnyCharNode>();
    default: {
      std::size_t end = text.find_first_of("*?", position);
      if (end == std::string_view::npos) end = text.size();
      Mask node = std::make_unique<TextNode>(text.substr(position, end - position));
      position = end;
      return node;
    }
  }
}

}  // namespace

MaskNode::~MaskNode() {
  // Unlink the rest one node at a time instead of letting each destructor
  // recurse into the next.
  std::unique_ptr<MaskNode> rest = std::move(next);
  while (rest) rest = std::move(rest->next);
}

Mask BuildMask(std::string_view text) {
  text = UpToZeroByte(text);
  Mask first;
  // Points at the empty link where the next node goes, so appending needs no walk and no special
  // case for the first node.
  std::unique_ptr<MaskNode>* tail = &first;
  std::size_t position = 0;
  while (position < text.size()) {
    *tail = NodeAt(text, position);
    tail = &(*tail)->next;
  }
  return first;
}

bool MatchMask(const MaskNode* mask, std::optional<std::string_view> text) {
  if (!text) return false;
  const std::string_view subject = UpToZeroByte(*text);
  std::size_t position = 0;
  bool star_pending = false;
  const MaskNode* node = mask;
  while (position < subject.size() && node != nullptr) {
    switch (node->kind) {
      case MaskKind::kStar:
        if (!star_pending) {
          ++position;
          star_pending = true;
        }
        break;
      case MaskKind::kAnyChar:
        // Under a pending star a "?" takes nothing, so "*?" matches "A".
        if (!star_pending) ++position;
        break;
      case MaskKind::kText: {
        const std::string& literal = static_cast<const TextNode*>(node)->text;
        if (star_pending) {
          const std::size_t found = subject.find(literal, position);
          if (found == std::string_view::npos) return false;
          position = found + literal.size();
        } else {
          if (subject.substr(position, literal.size()) != literal) return false;
          position += literal.size();
        }
        star_pending = false;
        break;
      }
    }
    node = node->next.get();
  }
  // With "A*B" on "AB" the star takes the B and the text ends before the literal is looked at: a
  // match.
  if (star_pending) return true;
  return position == subject.size() && node == nullptr;
}

void FreeMask(Mask& mask) { mask.reset(); }

}  // namespace ferlux
