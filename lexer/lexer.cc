#include "lexer/lexer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "support/console.h"
#include "support/text.h"

namespace ferlux {
namespace {

constexpr int kLineFeed = 10;
constexpr int kCarriageReturn = 13;
// The old end-of-file mark of text files; nothing after it is read.
constexpr int kEndOfFileMark = 26;

// Everything the lexer reports stops a start or fails a check.
void PrintLexerLine(const std::string& line) { PrintLine(line, Priority::kError); }

void CutToMaxLength(std::string& text) {
  if (text.size() > kMaxLineLength) text.resize(kMaxLineLength);
}

bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// Closes a descriptor unless it has been handed on.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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

Lexer::Lexer(OpenKey, std::string file_name, std::FILE* file, char comment_char, dev_t device,
             ino_t inode)
    : file_name_(std::move(file_name)),
      file_(file),
      comment_char_(comment_char),
      device_(device),
      inode_(inode) {}

std::unique_ptr<Lexer> Lexer::OpenFile(const std::string& file_name, char comment_char,
                                       std::string& reason) {
  // Non-blocking, so that opening a FIFO without a writer does not wait for
  // ever; a FIFO is refused below anyway.
  const int raw = open(file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  FdCloser owned(raw);
  if (raw < 0) {
    reason = ErrnoText(errno);
    return nullptr;
  }
  struct stat status {};
  if (fstat(raw, &status) != 0) {
    reason = ErrnoText(errno);
    return nullptr;
  }
  // A directory, a FIFO or a device is no text file: /dev/zero would be read
  // for ever, a FIFO could block the start-up.
  if (!S_ISREG(status.st_mode)) {
    reason = "not a regular file";
    return nullptr;
  }
  std::FILE* file = fdopen(raw, "rb");
  if (file == nullptr) {
    reason = ErrnoText(errno);
    return nullptr;
  }
  owned.Release();
  return std::make_unique<Lexer>(OpenKey(), file_name, file, comment_char, status.st_dev,
                                 status.st_ino);
}

std::unique_ptr<Lexer> Lexer::Open(const std::string& file_name, char comment_char,
                                   LexerErrors errors) {
  std::string reason;
  std::unique_ptr<Lexer> lexer = OpenFile(file_name, comment_char, reason);
  if (!lexer) {
    PrintLexerLine("Error open \"" + file_name + "\": " + reason);
    return nullptr;
  }
  lexer->errors_ = errors;
  return lexer;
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
    ++outermost_->statements_read_;

    // A tab, or a run of blanks, separates keyword and value like one space.
    std::size_t separator = 0;
    while (separator < line_.size() && !IsSeparator(line_[separator])) ++separator;
    std::size_t value = separator;
    while (value < line_.size() && IsSeparator(line_[value])) ++value;
    keyword_as_written_.assign(line_, 0, separator);
    keyword_ = keyword_as_written_;
    params_.assign(line_, value);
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

bool Lexer::IsBeingRead(dev_t device, ino_t inode) const {
  for (const Lexer* lexer = this; lexer != nullptr; lexer = lexer->includer_) {
    if (lexer->device_ == device && lexer->inode_ == inode) return true;
  }
  return false;
}

// Every failure here fails the whole reading (through the outermost lexer):
// the lines of a file that was not read would otherwise be missing unseen.
bool Lexer::StartInclude() {
  std::size_t name_end = 0;
  const std::string name = LexerWord(params_, 0, &name_end);
  if (name.empty()) {
    outermost_->Error("File name must be specificed");
    return false;
  }
  if (outermost_->includes_opened_ >= kMaxIncludesPerReading) {
    if (!outermost_->too_many_includes_reported_) {
      outermost_->too_many_includes_reported_ = true;
      outermost_->Error("Too many INCLUDE lines (at most " +
                        std::to_string(kMaxIncludesPerReading) + " in one reading)");
    }
    return false;
  }
  std::string reason;
  std::unique_ptr<Lexer> included = OpenFile(name, comment_char_, reason);
  if (!included) {
    outermost_->Error("Error open \"" + name + "\": " + reason);
    return false;
  }
  if (IsBeingRead(included->device_, included->inode_)) {
    outermost_->Error("INCLUDE cycle: \"" + name + "\" is already being read");
    return false;
  }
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
  for (;;) {
    if (line_number_ < 0) return Step::kEnd;
    if (!ReadStatement()) return Step::kEnd;
    if (keyword_ != "INCLUDE") return Step::kStatement;
    if (StartInclude()) return Step::kIncludeOpened;
    // The failure has been reported; only with kReportAll is this lexer
    // still reading, after the INCLUDE line.
  }
}

bool Lexer::Next() {
  for (;;) {
    Lexer* current = innermost_;
    switch (current->ReadOwnStatement()) {
      case Step::kStatement:
        if (current != this) {
          keyword_ = current->keyword_;
          keyword_as_written_ = current->keyword_as_written_;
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

LexerPosition Lexer::Position() const {
  const Lexer* innermost = this;
  while (innermost->include_) innermost = innermost->include_.get();
  return {innermost->file_name_, innermost->line_number_};
}

void Lexer::Error(std::string_view message) {
  Lexer& outermost = *outermost_;
  if (outermost.errors_ == LexerErrors::kReportAll) {
    if (outermost.statement_of_last_error_ == outermost.statements_read_) return;
    outermost.statement_of_last_error_ = outermost.statements_read_;
  }
  Report(Position(), message);
}

void Lexer::ErrorAt(const LexerPosition& position, std::string_view message) {
  Report(position, message);
}

void Lexer::Report(const LexerPosition& position, std::string_view message) {
  PrintLexerLine(std::string(message) + " in \"" + position.file_name + "\" at line " +
                 std::to_string(position.line));
  outermost_->errors_reported_ = true;
  if (outermost_->errors_ == LexerErrors::kReportAll) return;
  for (Lexer* lexer = this; lexer != nullptr; lexer = lexer->include_.get()) {
    lexer->line_number_ = -1;
  }
}

}  // namespace ferlux
