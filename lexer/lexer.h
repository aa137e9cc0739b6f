// The statement reader shared by the three text formats (configuration,
// rules list, statistics). A file is read line by line; every line that is
// neither blank nor a comment is one statement: an upper-cased Keyword, then
// after the first space the Params, as written. INCLUDE reads another file
// in place, with its arguments substituted for "%0".."%9" there. Errors are
// printed with the position of the offending statement:
//   Invalid port value in "ferlux.cfg" at line 7
// and put the whole include chain into the failed state. An INCLUDE that
// cannot be carried out (a file that cannot be opened or is not a regular
// file, a file already being read, too many INCLUDE lines) is such an error
// too, reported at the INCLUDE line: no line of a reading is lost silently.
//
// A lexer opened with LexerErrors::kReportAll (the check of the files) goes
// on after an error instead: every statement can report one problem, and
// the reading then counts as failed.
//
// Use:
//   auto lexer = Lexer::Open(name, '#');   // prints "Error open ..." on failure
//   if (!lexer) return false;
//   while (lexer->Next()) { ... lexer->Keyword(), lexer->Params() ...
//                           lexer->Error("Invalid port value"); ... }
//   bool ok = lexer->Succeeded();
//   lexer.reset();                          // closes every file of the chain
//
// Messages are printed on standard output, each ended by CR LF.
#ifndef FERLUX_LEXER_LEXER_H_
#define FERLUX_LEXER_LEXER_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ferlux {

// Lines, keywords and parameter texts hold at most this many characters.
inline constexpr std::size_t kMaxLineLength = 255;
// INCLUDE lines carried out in one reading, all levels together. Files that
// each include the next one twice are read once for every path through a
// binary tree, 2^depth times, and the start-up would never end; past this
// many INCLUDE lines the reading fails with "Too many INCLUDE lines".
inline constexpr int kMaxIncludesPerReading = 4096;

// What an error does to a reading.
enum class LexerErrors {
  kStopAtFirst,  // the first error fails the chain; Next() then returns false
  kReportAll,    // each statement may report one error; reading goes on
};

// Where a statement stands: the file name as given to Open (or named by the
// INCLUDE line) and its 1-based line number.
struct LexerPosition {
  std::string file_name;
  int line = 0;
};

class Lexer {
 public:
  // Opens file_name (used unchanged; relative to the current directory) for
  // reading. Only a regular file is read: a FIFO or a device could block or
  // never end. When it cannot be opened prints
  // `Error open "<name>": <reason>` and returns null.
  static std::unique_ptr<Lexer> Open(const std::string& file_name, char comment_char,
                                     LexerErrors errors = LexerErrors::kStopAtFirst);

  // Only Open can make the key, so only Open constructs a Lexer.
  class OpenKey {
    friend class Lexer;
    OpenKey() = default;
  };
  Lexer(OpenKey, std::string file_name, std::FILE* file, char comment_char, dev_t device,
        ino_t inode);

  ~Lexer();
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;

  // Delivers the next statement into Keyword() and Params(). Returns false
  // when the input has ended, the lexer has failed, or an INCLUDE could not
  // be carried out.
  bool Next();

  // Prints `<message> in "<file>" at line <n>` for the innermost open file of
  // the chain, then puts this lexer and every lexer it includes into the
  // failed state. The caller goes on; the next Next() returns false.
  // With kReportAll only the first error of a statement is printed, and
  // the reading goes on (but no longer succeeds).
  void Error(std::string_view message);

  // The position of the statement just delivered.
  LexerPosition Position() const;
  // Like Error, for a statement delivered earlier (at `position`).
  void ErrorAt(const LexerPosition& position, std::string_view message);

  // The current statement; undefined before the first Next() returned true.
  const std::string& Keyword() const { return keyword_; }
  // The keyword as the file has it, before upper-casing; for messages.
  const std::string& KeywordAsWritten() const { return keyword_as_written_; }
  const std::string& Params() const { return params_; }

  // Lines read from this file so far (blank and comment lines too), or -1
  // in the failed state.
  int LineNumber() const { return line_number_; }
  // The outcome test of a reading: true iff no error was reported.
  bool Succeeded() const { return line_number_ >= 0 && !errors_reported_; }
  const std::string& FileName() const { return file_name_; }

 private:
  // What reading one file's own lines gave.
  enum class Step {
    kStatement,      // a statement is in keyword_/params_
    kEnd,            // the file ended, the lexer failed, or an INCLUDE failed
    kIncludeOpened,  // include_ now holds the file named by an INCLUDE line
  };

  // Opens a regular file; null with the reason (a strerror text or "not a
  // regular file") when that cannot be done.
  static std::unique_ptr<Lexer> OpenFile(const std::string& file_name, char comment_char,
                                         std::string& reason);

  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  // Reads the next raw line (CR dropped, cut to kMaxLineLength). False at
  // the end of the file.
  bool ReadLine(std::string& line);
  // Reads lines until one forms a statement in keyword_/params_.
  bool ReadStatement();
  void SubstituteArgument();
  // Reads this file's own next statement, carrying out INCLUDE lines; never
  // looks at include_.
  Step ReadOwnStatement();
  // Carries out the INCLUDE in params_. True when an included file is open;
  // false after the failure has been reported.
  bool StartInclude();
  // True when this file or one of the files including it is `inode`.
  bool IsBeingRead(dev_t device, ino_t inode) const;
  // Prints the message at position; then, with kStopAtFirst, puts the chain
  // from this lexer inward into the failed state.
  void Report(const LexerPosition& position, std::string_view message);

  std::string file_name_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  bool at_end_ = false;
  char comment_char_;
  // Identity of the file, to find INCLUDE cycles whatever the name.
  dev_t device_;
  ino_t inode_;
  int line_number_ = 0;
  std::string keyword_;
  std::string keyword_as_written_;
  std::string params_;
  // Reused by ReadLine so that a line costs no allocation.
  std::string line_;
  std::unique_ptr<Lexer> include_;
  // The lexer whose include_ this one is; null for the outermost.
  Lexer* includer_ = nullptr;
  // The lexer the reader holds; this one for the outermost.
  Lexer* outermost_ = this;
  // Meaningful in the outermost lexer only (the one readers hold): what an
  // error does, INCLUDE lines carried out so far, whether "Too many INCLUDE
  // lines" was printed, whether any error was reported, and the statement
  // count that limits kReportAll to one error a statement.
  LexerErrors errors_ = LexerErrors::kStopAtFirst;
  int includes_opened_ = 0;
  bool too_many_includes_reported_ = false;
  bool errors_reported_ = false;
  long statements_read_ = 0;
  long statement_of_last_error_ = -1;
  // Meaningful in the outermost lexer only (the one readers hold): the
  // innermost open lexer of the chain, where the next line comes from. The
  // chain is walked through these links rather than by recursion, because a
  // file that includes itself nests as deep as the open-file limit allows.
  Lexer* innermost_ = this;
  // The argument text of the INCLUDE line that opened this lexer; none for
  // the one a reader opened.
  std::optional<std::string> include_args_;
};

// Word n (0 for the first) of text: a run of non-space characters or the
// text between double quotes. With fewer words, the last word; with none,
// an empty word. `end` receives the position of the character that ended the
// word (the space after it or its closing quote), or text.size().
std::string LexerWord(std::string_view text, int n, std::size_t* end = nullptr);

}  // namespace ferlux

#endif  // FERLUX_LEXER_LEXER_H_
