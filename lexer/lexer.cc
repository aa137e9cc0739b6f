#include "lexer/lexer.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>

#include "support/text.h"

namespace ferlux {
namespace {

constexpr int kLineFeed = 10;
constexpr int kCarriageReturn = 13;
// The old end-of-file mark of text files; nothing after it is read.
constexpr int kEndOfFileMark = 26;

// The lexer stands below everything else, so it writes its own lines.
void PrintLexerLine(std::string line) {
  line += "\r\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void CutToMaxLength(std::string& text) {
  if (text.size() > kMaxLineLength) text.resize(kMaxLineLength);
}

// A directory opens on Linux but is no text file; refusing it here gives the
// same "Error open" as any other file that cannot be read.
bool IsDirectory(std::FILE* file) {
  struct stat status {};
  return fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::string LexerWord(std::string_view text, int n, std::size_t* end) {
  std::string word;
  std::size_t word_end = text.size();
  std::size_t pos = 0;
  for (int counter = 0; counter <= n && pos < text.size(); ++counter) {
    word.clear();
    while (pos < text.size() && text[pos] == ' ') ++pos;
    char delimiter = ' ';
    if (pos < text.size() && text[pos] == '"') {
      delimiter = '"';
      ++pos;
    }
    while (pos < text.size() && text[pos] != delimiter) word += text[pos++];
    word_end = pos;
    // A closing quote must not open the next word.
    if (delimiter == '"' && pos < text.size()) ++pos;
  }
  if (end != nullptr) *end = word_end;
  return word;
}

Lexer::Lexer(OpenKey, std::string file_name, std::FILE* file, char comment_char)
    : file_name_(std::move(file_name)), file_(file), comment_char_(comment_char) {}

std::unique_ptr<Lexer> Lexer::Open(const std::string& file_name, char comment_char) {
  std::FILE* file = file_name.empty() ? nullptr : std::fopen(file_name.c_str(), "rb");
  if (file != nullptr && IsDirectory(file)) {
    std::fclose(file);
    file = nullptr;
  }
  if (file == nullptr) {
    PrintLexerLine("Error open \"" + file_name + "\"");
    return nullptr;
  }
  return std::make_unique<Lexer>(OpenKey(), file_name, file, comment_char);
}

Lexer::~Lexer() {
  // Unlink the chain one level at a time: destroying it through the nested
  // unique_ptrs would recurse once per level.
  std::unique_ptr<Lexer> next = std::move(include_);
  while (next) next = std::move(next->include_);
}

bool Lexer::ReadLine(std::string& line) {
  line.clear();
  if (at_end_) return false;
  bool any = false;  // a character of this line was consumed
  for (;;) {
    const int c = std::getc(file_.get());
    if (c == EOF || c == kEndOfFileMark) {
      // A read error counts as the end of the file.
      at_end_ = true;
      return any;
    }
    any = true;
    if (c == kLineFeed) return true;
    if (c == kCarriageReturn) continue;
    if (line.size() < kMaxLineLength) line += static_cast<char>(c);
  }
}

bool Lexer::ReadStatement() {
  while (ReadLine(line_)) {
    ++line_number_;
    line_ = std::string(TrimBlanks(line_));
    if (line_.empty() || line_.front() == comment_char_) continue;

    const std::size_t space = line_.find(' ');
    if (space == std::string::npos) {
      keyword_ = line_;
      params_.clear();
    } else {
      keyword_.assign(line_, 0, space);
      params_.assign(line_, space + 1);
    }
    UpperCaseInPlace(keyword_);
    SubstituteArgument();
    return true;
  }
  return false;
}

void Lexer::SubstituteArgument() {
  if (params_.empty()) return;
  const std::size_t percent = params_.find('%');
  if (percent == std::string::npos || percent + 1 >= params_.size()) return;
  const char digit = params_[percent + 1];
  if (digit < '0' || digit > '9') return;
  const std::string word = include_args_ ? LexerWord(*include_args_, digit - '0') : std::string();
  params_.replace(percent, 2, word);
  CutToMaxLength(params_);
}

bool Lexer::StartInclude() {
  std::size_t name_end = 0;
  const std::string name = LexerWord(params_, 0, &name_end);
  if (name.empty()) {
    Error("File name must be specificed");
    return false;
  }
  if (outermost_->includes_opened_ >= kMaxIncludesPerReading) {
    PrintLexerLine("Error open \"" + name + "\"");
    return false;
  }
  std::unique_ptr<Lexer> included = Open(name, comment_char_);
  if (!included) return false;
  ++outermost_->includes_opened_;
  included->outermost_ = outermost_;
  // The arguments start after the space or closing quote that ended the name.
  included->include_args_ =
      name_end < params_.size() ? params_.substr(name_end + 1) : std::string();
  included->includer_ = this;
  include_ = std::move(included);
  return true;
}

Lexer::Step Lexer::ReadOwnStatement() {
  if (line_number_ < 0) return Step::kEnd;
  if (!ReadStatement()) return Step::kEnd;
  if (keyword_ != "INCLUDE") return Step::kStatement;
  return StartInclude() ? Step::kIncludeOpened : Step::kEnd;
}

bool Lexer::Next() {
  for (;;) {
    Lexer* current = innermost_;
    switch (current->ReadOwnStatement()) {
      case Step::kStatement:
        if (current != this) {
          keyword_ = current->keyword_;
          params_ = current->params_;
        }
        return true;
      case Step::kIncludeOpened:
        innermost_ = current->include_.get();
        break;
      case Step::kEnd:
        if (current == this) return false;
        // An included file that has ended is closed at once; its includer
        // goes on after the INCLUDE line.
        innermost_ = current->includer_;
        innermost_->include_.reset();
        break;
    }
  }
}

void Lexer::Error(std::string_view message) {
  Lexer* innermost = this;
  while (innermost->include_) innermost = innermost->include_.get();
  PrintLexerLine(std::string(message) + " in \"" + innermost->file_name_ + "\" at line " +
                 std::to_string(innermost->line_number_));
  for (Lexer* lexer = this; lexer != nullptr; lexer = lexer->include_.get()) {
    lexer->line_number_ = -1;
  }
}

}  // namespace ferlux
