// The statement reader shared by the three text formats (configuration,
// rules list, statistics). A file is read line by line; every line that is
// neither blank nor a comment is one statement: an upper-cased Keyword, then
// after the first space the Params, as written. INCLUDE reads another file
// in place, with its arguments substituted for "%0".."%9" there. Errors are
// printed with the position of the offending statement:
//   Invalid port value in "ferlux.cfg" at line 7
// and put the whole include chain into the failed state.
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

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ferlux {

// Lines, keywords and parameter texts hold at most this many characters.
inline constexpr std::size_t kMaxLineLength = 255;
// INCLUDE lines carried out in one reading, all levels together. A file that
// includes itself twice would otherwise be read once for every path through
// a binary tree as deep as the open-file limit, and the start-up would never
// end; past this many the INCLUDE is handled as a file that cannot be opened.
inline constexpr int kMaxIncludesPerReading = 4096;

class Lexer {
 public:
  // Opens file_name (used unchanged; relative to the current directory) for
  // reading. When it cannot be opened prints `Error open "<name>"` and
  // returns null.
  static std::unique_ptr<Lexer> Open(const std::string& file_name, char comment_char);

  // Only Open can make the key, so only Open constructs a Lexer.
  class OpenKey {
    friend class Lexer;
    OpenKey() = default;
  };
  Lexer(OpenKey, std::string file_name, std::FILE* file, char comment_char);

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
  void Error(std::string_view message);

  // The current statement; undefined before the first Next() returned true.
  const std::string& Keyword() const { return keyword_; }
  const std::string& Params() const { return params_; }

  // Lines read from this file so far (blank and comment lines too), or -1
  // in the failed state.
  int LineNumber() const { return line_number_; }
  // The outcome test of a reading: true iff no error was reported.
  bool Succeeded() const { return line_number_ >= 0; }
  const std::string& FileName() const { return file_name_; }

 private:
  // What reading one file's own lines gave.
  enum class Step {
    kStatement,      // a statement is in keyword_/params_
    kEnd,            // the file ended, the lexer failed, or an INCLUDE failed
    kIncludeOpened,  // include_ now holds the file named by an INCLUDE line
  };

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
  // Carries out the INCLUDE in params_. True when an included file is open.
  bool StartInclude();

  std::string file_name_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  bool at_end_ = false;
  char comment_char_;
  int line_number_ = 0;
  std::string keyword_;
  std::string params_;
  // Reused by ReadLine so that a line costs no allocation.
  std::string line_;
  std::unique_ptr<Lexer> include_;
  // The lexer whose include_ this one is; null for the outermost.
  Lexer* includer_ = nullptr;
  // The lexer the reader holds; this one for the outermost.
  Lexer* outermost_ = this;
  // Meaningful in the outermost lexer only: INCLUDE files opened so far.
  int includes_opened_ = 0;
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
