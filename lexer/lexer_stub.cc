// Placeholder until the lexer lands.
#include "lexer/lexer.h"

namespace ferlux {

std::unique_ptr<Lexer> Lexer::Open(const std::string&, char) { return nullptr; }
Lexer::~Lexer() = default;
bool Lexer::Next() { return false; }
void Lexer::Error(std::string_view) {}

}  // namespace ferlux
