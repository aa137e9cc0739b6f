/*
 * Drives the lexer from the outside: each test writes small files into a temporary directory,
 * calls Next() until it returns false, and compares the statements delivered, the text captured
 * from standard output and the final state. Most cases go through ReadText(), which writes
 * main.cfg and hands it to Read(); that copies what it needs into a Reading before the lexer is
 * destroyed. Tests that need another error mode, an earlier position or a chain that is still open
 * hold the lexer themselves. Output capture has to start before Open(), because Open() prints its
 * own failures. LexerWord() is tested directly, without files.
 */
#include "lexer/lexer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/temp_dir.h"

namespace ferlux {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// What a reader saw: every statement as "KEYWORD|params", the lines printed,
// and the outcome.
struct Reading {
  bool opened = false;
  std::vector<std::string> statements;
  std::string output;
  bool succeeded = false;
  // Counts the lines of the outermost file alone; -1 once an error has failed the chain.
  int line_number = 0;
};

// Runs each test in a fresh temporary directory, so that file names stay as
// short and relative as in a real configuration.
class LexerTest : public ::testing::Test {
 protected:
  static void Write(const std::string& name, const std::string& content) {
    // Binary mode keeps CR and code 26 as given. The unnamed stream is destroyed at the end of
    // this statement, so the content is flushed and the file closed before a lexer opens it.
    std::ofstream(name, std::ios::binary) << content;
  }

  // Reads name like the readers do; on_statement may report errors.
  static Reading Read(const std::string& name,
                      const std::function<void(Lexer&)>& on_statement = nullptr) {
    Reading reading;
    ::testing::internal::CaptureStdout();
    {
      std::unique_ptr<Lexer> lexer = Lexer::Open(name, '#');
      reading.opened = lexer != nullptr;
      if (lexer) {
        while (lexer->Next()) {
          // Recorded before the callback runs, so a statement about which the callback reports an
          // error is still in the list.
          reading.statements.push_back(lexer->Keyword() + "|" + lexer->Params());
          if (on_statement) on_statement(*lexer);
        }
        reading.succeeded = lexer->Succeeded();
        reading.line_number = lexer->LineNumber();
      }
    }
    reading.output = ::testing::internal::GetCapturedStdout();
    return reading;
  }

  static Reading ReadText(const std::string& content,
                          const std::function<void(Lexer&)>& on_statement = nullptr) {
    // Overwrites main.cfg on each call, so one test can loop over many contents while its other
    // files stay in place.
    Write("main.cfg", content);
    return Read("main.cfg", on_statement);
  }

 private:
  // Must be declared before working_dir_, which is initialised from its path. Destruction runs in
  // reverse order, so the working directory object goes first.
  testing::TempDir dir_;
  testing::ScopedWorkingDir working_dir_{dir_.path()};
};

// ---- Lines and statements ----

struct LineCase {
  const char* name;
  std::string content;
  std::vector<std::string> statements;
  int lines;  // LineNumber once the file has ended
};

TEST_F(LexerTest, LinesBecomeStatements) {
  const std::string long_value(298, 'x');
  // Code 26 within a line still delivers that line, as characters of it were consumed, so the
  // count is 2; at the start of a line nothing was consumed and the count stays 1. Those literals
  // are split after \x1a because the C that follows would otherwise be taken as another hex digit.
  // The outermost file has no INCLUDE arguments, so its %0 is replaced by an empty word.
  const LineCase cases[] = {
      {"empty file", "", {}, 0},
      {"only blank and comment lines", "\n  \t \n# c\n   # indented\n", {}, 4},
      {"keyword upper-cased, params keep case", "port Eth0\n", {"PORT|Eth0"}, 1},
      {"keyword alone", "reset\n", {"RESET|"}, 1},
      {"a run of spaces separates like one", "port   80\n", {"PORT|80"}, 1},
      {"a tab separates like a space", "PORT\t80\n", {"PORT|80"}, 1},
      {"tabs and spaces mixed", "PORT \t \t80 1\n", {"PORT|80 1"}, 1},
      {"blanks inside the value stay", "COMMENT a \t b\n", {"COMMENT|a \t b"}, 1},
      {"a comment char after a statement is text", "PORT 80 # note\n", {"PORT|80 # note"}, 1},
      {"blanks and control characters trimmed at both ends",
       " \t\x01 key  v \t\x1f\n",
       {"KEY|v"},
       1},
      {"only a to z upper-cased", "r\xe9gle_1 x\n", {"R\xe9GLE_1|x"}, 1},
      {"CR LF reads like LF", "A 1\r\nB 2\r\n", {"A|1", "B|2"}, 2},
      {"CR dropped wherever it stands", "A\r1 x\r\r\n", {"A1|x"}, 1},
      {"last line without LF", "A 1\nB 2", {"A|1", "B|2"}, 2},
      {"code 26 ends the file within a line",
       "A 1\nB 2\x1a"
       "C 3\n",
       {"A|1", "B|2"},
       2},
      {"code 26 at the start of a line",
       "A 1\n\x1a"
       "C 3\n",
       {"A|1"},
       1},
      {"300 characters give the first 255",
       "K " + long_value + "\nNEXT 1\n",
       {"K|" + long_value.substr(0, 253), "NEXT|1"},
       2},
      {"no substitution in the keyword; outermost %0 removed",
       "K%0 a%0b\nL %0\n",
       {"K%0|ab", "L|"},
       2},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading reading = ReadText(c.content);
    ASSERT_TRUE(reading.opened);
    EXPECT_THAT(reading.statements, ElementsAreArray(c.statements));
    EXPECT_TRUE(reading.succeeded);
    // Blank and comment lines count too, so this can exceed the number of statements.
    EXPECT_EQ(reading.line_number, c.lines);
    EXPECT_EQ(reading.output, "");
  }
}

TEST_F(LexerTest, LineNumberIsThatOfTheStatement) {
  std::vector<int> numbers;
  Write("main.cfg", "# head\n\nA 1\r\n  \nB 2\n");
  // Taken inside the callback, while the statement is current: the comment, the empty line and the
  // blank line advance the count without being delivered, giving 3 and 5.
  Read("main.cfg", [&](Lexer& lexer) { numbers.push_back(lexer.LineNumber()); });
  EXPECT_THAT(numbers, ElementsAre(3, 5));
}

// ---- Words ----

TEST(LexerWordTest, Words) {
  struct Case {
    std::string text;
    int n;
    std::string word;
    std::size_t end;
  };
  // The end is where the word stopped, not where the next one starts. In "a bc d" word 1 covers
  // positions 2 and 3 and ends at 4, the space. In "\"x y\" z" word 0 ends at 4, the closing
  // quote; that quote is then stepped over, so word 1 is z, ending at 7. For empty text the loop
  // never runs and the end is the text size, 0.
  const Case cases[] = {
      {"", 0, "", 0},
      {"   ", 0, "", 3},
      {"a bc d", 1, "bc", 4},
      {"  a", 0, "a", 3},
      {"a b", 5, "b", 3},  // fewer words: the last one
      {"\"x y\" z", 0, "x y", 4},
      {"\"x y\" z", 1, "z", 7},
      {"\"x\"y", 1, "y", 4},  // a closing quote opens no word
      {"\"open to the end", 0, "open to the end", 16},
      {"\"\" b", 0, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.n));
    // A value that no case expects, so a call that left end unwritten would show up.
    std::size_t end = 99;
    EXPECT_EQ(LexerWord(c.text, c.n, &end), c.word);
    EXPECT_EQ(end, c.end);
  }
}

// ---- INCLUDE ----

TEST_F(LexerTest, IncludeSubstitutesItsArguments) {
  Write("net.inc",
        "INTERFACE %0\n"
        "INTERFACE %0 %1\n"  // only the first percent sign is looked at
        "RULES 100% %1\n"    // first one not followed by a digit: unchanged
        "RULES %%0\n"
        "MODE %2\n"  // only two arguments: the last
        "MODE x%9y\n"
        "LAST %1");
  // The argument text for net.inc is "lan0 7", so %0 gives lan0 and %1 gives 7; %2 and %9 ask for
  // more words than there are and get the last, 7. The keyword is upper-cased before it is
  // compared, so "include" works as well.
  const Reading reading = ReadText("A 1\ninclude net.inc lan0 7\nAFTER %0\n");
  EXPECT_THAT(reading.statements,
              ElementsAre("A|1", "INTERFACE|lan0", "INTERFACE|lan0 %1", "RULES|100% %1",
                          "RULES|%%0", "MODE|7", "MODE|x7y", "LAST|7", "AFTER|"));
  EXPECT_TRUE(reading.succeeded);
  // Lines of net.inc are counted in its own lexer, so the outermost one ends at 3.
  EXPECT_EQ(reading.line_number, 3);
  EXPECT_EQ(reading.output, "");
}

TEST_F(LexerTest, QuotedFileNameAndArguments) {
  Write("my file.inc", "W0 %0\nW1 %1\nW2 %2\n");
  // The arguments start right after the closing quote of the name, here with a space that
  // LexerWord() skips. %2 asks for a third word and gets the last one, c.
  const Reading reading = ReadText("INCLUDE \"my file.inc\" \"a b\" c\n");
  EXPECT_THAT(reading.statements, ElementsAre("W0|a b", "W1|c", "W2|c"));
  EXPECT_EQ(reading.output, "");
}

TEST_F(LexerTest, IncludedFileWithoutArguments) {
  Write("a.inc", "A [%0]\n");
  // Both spellings must give an empty argument text: the bare name ends at the end of the
  // parameters, the quoted one at its closing quote, with nothing behind it.
  EXPECT_THAT(ReadText("INCLUDE a.inc\nINCLUDE \"a.inc\"\n").statements,
              ElementsAre("A|[]", "A|[]"));
}

TEST_F(LexerTest, EveryFileHasItsOwnArguments) {
  // a.inc includes the file named by its own first argument.
  Write("a.inc", "INCLUDE %0 inner\nA %1\n");
  // Has one argument, inner, so %1 falls back to it as the last word.
  Write("b.inc", "B %0\nB %1\n");
  // Substitution happens before an INCLUDE line is carried out, so "INCLUDE %0 inner" in a.inc
  // becomes "INCLUDE b.inc inner". The argument q still belongs to a.inc when reading returns
  // there.
  const Reading reading = ReadText("INCLUDE a.inc b.inc q\nOUT %0\n");
  EXPECT_THAT(reading.statements, ElementsAre("B|inner", "B|inner", "A|q", "OUT|"));
  EXPECT_TRUE(reading.succeeded);
}

TEST_F(LexerTest, SubstitutionIsCutTo255) {
  // Chosen so that the raw line is exactly 255 characters (2 + 251 + 2) and is not cut while being
  // read. Replacing %0 then makes the parameters 251 + 8 = 259 characters, and the cut to 255
  // leaves four of the eight.
  const std::string text(251, 'x');
  Write("a.inc", "L " + text + "%0\n");
  EXPECT_THAT(ReadText("INCLUDE a.inc abcdefgh\n").statements, ElementsAre("L|" + text + "abcd"));
}

// ---- Errors ----

TEST_F(LexerTest, OpenFailuresSayWhy) {
  std::filesystem::create_directory("sub");
  // It has no writer, so a blocking open for reading would hang the test here.
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  // The first two fail in open() and carry the system's text; the other three can be opened but
  // are refused by the file type check that follows.
  const std::pair<std::string, std::string> cases[] = {
      {"missing.cfg", "No such file or directory"},
      {"", "No such file or directory"},
      {"sub", "not a regular file"},
      // Neither blocks nor loops: only regular files are read.
      {"fifo", "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  for (const auto& [name, reason] : cases) {
    const Reading reading = Read(name);
    EXPECT_FALSE(reading.opened);
    // A failed Open() has no statement to point to, so this message ends without a file position,
    // unlike the one for a failed INCLUDE.
    EXPECT_EQ(reading.output, "Error open \"" + name + "\": " + reason + "\r\n");
  }
}

TEST_F(LexerTest, KeywordAsWrittenKeepsItsCase) {
  std::vector<std::string> written;
  Write("inc.cfg", "rUlEs x\n");
  // The second keyword comes from the included file, which shows that the written form is copied
  // to the outermost lexer together with the other two texts. The INCLUDE line itself is never
  // delivered.
  ReadText("Interfac\tlan0\nINCLUDE\tinc.cfg\n",
           [&](Lexer& lexer) { written.push_back(lexer.KeywordAsWritten()); });
  EXPECT_THAT(written, ElementsAre("Interfac", "rUlEs"));
}

TEST_F(LexerTest, ErrorNamesTheFileAndLineOfTheStatement) {
  Write("inc.cfg", "# one\nBAD 1\nNEVER 1\n");
  const Reading reading = ReadText("X 1\nINCLUDE inc.cfg\nY 2\n", [](Lexer& lexer) {
    // The first Error() sets the line number of main.cfg and inc.cfg to -1. The next Next()
    // therefore ends both files at once, and neither NEVER 1 nor Y 2 is delivered.
    if (lexer.Keyword() == "BAD") {
      lexer.Error("Invalid port value");
      lexer.Error("Invalid port value");  // the failed state shows -1
    }
  });
  EXPECT_EQ(reading.output,
            "Invalid port value in \"inc.cfg\" at line 2\r\n"
            "Invalid port value in \"inc.cfg\" at line -1\r\n");
  EXPECT_THAT(reading.statements, ElementsAre("X|1", "BAD|1"));
  EXPECT_FALSE(reading.succeeded);
  EXPECT_EQ(reading.line_number, -1);
}

TEST_F(LexerTest, ErrorInTheOutermostFile) {
  Write("inc.cfg", "I 1\n");
  const Reading reading = ReadText("INCLUDE inc.cfg\n\nY 2\nZ 3\n", [](Lexer& lexer) {
    if (lexer.Keyword() == "Y") lexer.Error("Identifier expected");
  });
  EXPECT_EQ(reading.output, "Identifier expected in \"main.cfg\" at line 3\r\n");
  EXPECT_THAT(reading.statements, ElementsAre("I|1", "Y|2"));
  EXPECT_FALSE(reading.succeeded);
}

TEST_F(LexerTest, IncludeWithoutFileName) {
  // No parameters at all, a quoted empty name that still has an argument, and trailing blanks that
  // are trimmed away: each leaves an empty name.
  for (const std::string line : {"INCLUDE", "INCLUDE \"\" arg", "include   "}) {
    SCOPED_TRACE(line);
    const Reading reading = ReadText("A 1\n" + line + "\nB 2\n");
    EXPECT_EQ(reading.output, "File name must be specificed in \"main.cfg\" at line 2\r\n");
    EXPECT_THAT(reading.statements, ElementsAre("A|1"));
    EXPECT_FALSE(reading.succeeded);
  }
}

// A file that cannot be read in full fails the whole reading at the
// INCLUDE line, at any depth: no line goes missing unseen.
TEST_F(LexerTest, IncludeFailuresFailTheReadingAtTheirLine) {
  std::filesystem::create_directory("sub");
  Write("self.inc", "S 1\nINCLUDE self.inc\nS 2\n");
  Write("a.inc", "A 1\nINCLUDE b.inc\n");
  Write("b.inc", "B 1\nINCLUDE  \"a.inc\"\n");
  // Dangling until ReadText() writes main.cfg. Opening the link then yields the device and inode
  // of main.cfg, and the cycle check compares those rather than names.
  std::filesystem::create_symlink("main.cfg", "alias.cfg");
  struct Case {
    std::string main;
    std::string output;
    std::vector<std::string> statements;
  };
  // The position is that of the file holding the failing INCLUDE, because the refused file is not
  // yet linked into the chain. For a.inc the check follows the includers from b.inc back to a.inc,
  // so a cycle over two files is found as well.
  const Case cases[] = {
      {"A 1\nINCLUDE missing.inc x\nB 2\n",
       "Error open \"missing.inc\": No such file or directory in \"main.cfg\" at line 2\r\n",
       {"A|1"}},
      {"INCLUDE sub\nB 2\n",
       "Error open \"sub\": not a regular file in \"main.cfg\" at line 1\r\n",
       {}},
      {"INCLUDE /dev/zero\n",
       "Error open \"/dev/zero\": not a regular file in \"main.cfg\" at line 1\r\n",
       {}},
      {"INCLUDE mid.inc\nAFTER 1\n",
       "Error open \"no such.inc\": No such file or directory in \"mid.inc\" at line 2\r\n",
       {"M|1"}},
      {"INCLUDE empty.inc\nAFTER 1\n",
       "File name must be specificed in \"empty.inc\" at line 2\r\n",
       {"I|1"}},
      {"INCLUDE self.inc\nAFTER 1\n",
       "INCLUDE cycle: \"self.inc\" is already being read in \"self.inc\" at line 2\r\n",
       {"S|1"}},
      {"INCLUDE a.inc\n",
       "INCLUDE cycle: \"a.inc\" is already being read in \"b.inc\" at line 2\r\n",
       {"A|1", "B|1"}},
      // Another name for the same file is the same file.
      {"M 0\nINCLUDE alias.cfg\n",
       "INCLUDE cycle: \"alias.cfg\" is already being read in \"main.cfg\" at line 2\r\n",
       {"M|0"}},
  };
  Write("mid.inc", "M 1\nINCLUDE \"no such.inc\"\nM 2\n");
  Write("empty.inc", "I 1\nINCLUDE\nI 2\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.main);
    const Reading reading = ReadText(c.main);
    EXPECT_EQ(reading.output, c.output);
    EXPECT_THAT(reading.statements, ElementsAreArray(c.statements));
    EXPECT_FALSE(reading.succeeded);
  }
}

// A file included twice one after the other is no cycle.
TEST_F(LexerTest, SameFileTwiceInARowIsNoCycle) {
  Write("inc.cfg", "I %0\n");
  // The first reading of inc.cfg is closed before the second INCLUDE line is read, so it is no
  // longer among the files being read. Each reading gets its own argument.
  const Reading reading = ReadText("INCLUDE inc.cfg 1\nINCLUDE inc.cfg 2\n");
  EXPECT_THAT(reading.statements, ElementsAre("I|1", "I|2"));
  EXPECT_TRUE(reading.succeeded);
  EXPECT_EQ(reading.output, "");
}

// ---- Reporting every problem (the check of the files) ----

TEST_F(LexerTest, ReportAllGoesOnWithOneMessageAStatement) {
  Write("inc.cfg", "BAD 2\nGOOD 2\n");
  // INCLUDE lines count as statements of their own, so each failing one may report once, just like
  // BAD. Reading resumes after the failed line, which is why GOOD 1 and BAD 3 still arrive.
  Write("main.cfg",
        "BAD 1\nINCLUDE missing.inc\nINCLUDE inc.cfg\nINCLUDE main.cfg\nGOOD 1\nBAD 3\n");
  std::vector<std::string> statements;
  ::testing::internal::CaptureStdout();
  bool succeeded = true;
  {
    std::unique_ptr<Lexer> lexer = Lexer::Open("main.cfg", '#', LexerErrors::kReportAll);
    ASSERT_TRUE(lexer);
    while (lexer->Next()) {
      statements.push_back(lexer->Keyword() + "|" + lexer->Params());
      if (lexer->Keyword() == "BAD") {
        lexer->Error("Bad value");
        // Dropped: the statement count has not moved since the first error.
        lexer->Error("Second problem of the same statement");
      }
    }
    succeeded = lexer->Succeeded();
    // In this mode an error does not set the line number to -1, so it holds the real count and
    // failure shows in Succeeded() alone.
    EXPECT_EQ(lexer->LineNumber(), 6);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Bad value in \"main.cfg\" at line 1\r\n"
            "Error open \"missing.inc\": No such file or directory in \"main.cfg\" at line 2\r\n"
            "Bad value in \"inc.cfg\" at line 1\r\n"
            "INCLUDE cycle: \"main.cfg\" is already being read in \"main.cfg\" at line 4\r\n"
            "Bad value in \"main.cfg\" at line 6\r\n");
  EXPECT_THAT(statements, ElementsAre("BAD|1", "BAD|2", "GOOD|2", "GOOD|1", "BAD|3"));
  EXPECT_FALSE(succeeded);
}

TEST_F(LexerTest, ErrorAtAnEarlierPosition) {
  Write("inc.cfg", "\nRULE x\n");
  Write("main.cfg", "INCLUDE inc.cfg\nOTHER 1\n");
  ::testing::internal::CaptureStdout();
  {
    std::unique_ptr<Lexer> lexer = Lexer::Open("main.cfg", '#');
    ASSERT_TRUE(lexer->Next());
    // A copy that owns its file name, so it stays usable after the next call has closed inc.cfg.
    const LexerPosition rule = lexer->Position();
    EXPECT_EQ(rule.file_name, "inc.cfg");
    EXPECT_EQ(rule.line, 2);
    ASSERT_TRUE(lexer->Next());
    // Plain end of input; the reading has not failed yet. Error() would now name main.cfg, whereas
    // ErrorAt() can still point at the RULE line and fail the reading.
    EXPECT_FALSE(lexer->Next());
    lexer->ErrorAt(rule, "END expected");
    EXPECT_FALSE(lexer->Succeeded());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "END expected in \"inc.cfg\" at line 2\r\n");
}

// ---- A file that includes itself ----

// Lowers the open-file limit for one test, so that the nesting depth does not
// depend on the machine.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    // Changes the soft limit alone, capped at the hard limit, which an ordinary process cannot
    // exceed. Keeping the hard limit lets the destructor put the old value back.
    lowered.rlim_cur = std::min(limit, old_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // Runs also when a failed ASSERT leaves the test early, so later tests keep the usual limit.
  ~OpenFileLimit() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// Writes level0.inc .. level<depth-1>.inc, each including the next between
// the lines "S <n>" and "T <n>".
void WriteChain(int depth) {
  for (int n = 0; n < depth; ++n) {
    // The last file includes nothing. With depth 2, level0.inc holds S 0, the INCLUDE of
    // level1.inc and T 0, while level1.inc holds just S 1 and T 1.
    const std::string next =
        n + 1 < depth ? "INCLUDE level" + std::to_string(n + 1) + ".inc\n" : std::string();
    std::ofstream("level" + std::to_string(n) + ".inc", std::ios::binary)
        << "S " << n << "\n"
        << next << "T " << n << "\n";
  }
}

// The chain is walked and closed without recursion, so its depth is bounded
// only by the open-file limit.
TEST_F(LexerTest, DeepChainOfIncludes) {
  OpenFileLimit limit(4096);
  // Every includer stays open while its included file is read, so 2001 files with main.cfg are
  // open at the deepest point, which must fit the limit above. The depth must also stay below
  // kMaxIncludesPerReading.
  constexpr int kDepth = 2000;
  WriteChain(kDepth);
  const Reading reading = ReadText("INCLUDE level0.inc\n");
  // The S lines come on the way in, 0 to 1999, and the T lines on the way out, 1999 to 0. The two
  // middle entries, at 1999 and 2000, therefore both belong to the deepest file.
  ASSERT_EQ(reading.statements.size(), 2u * kDepth);
  EXPECT_EQ(reading.statements[kDepth - 1], "S|" + std::to_string(kDepth - 1));
  EXPECT_EQ(reading.statements[kDepth], "T|" + std::to_string(kDepth - 1));
  EXPECT_TRUE(reading.succeeded);
}

TEST_F(LexerTest, ErrorAndCloseAtFullDepth) {
  OpenFileLimit limit(4096);
  constexpr int kDepth = 2000;
  WriteChain(kDepth);
  Write("main.cfg", "INCLUDE level0.inc\n");
  ::testing::internal::CaptureStdout();
  {
    std::unique_ptr<Lexer> lexer = Lexer::Open("main.cfg", '#');
    ASSERT_TRUE(lexer);
    // Each call opens one more level and delivers its S line, so after 2000 calls the chain is
    // open down to level1999.inc.
    for (int n = 0; n < kDepth; ++n) ASSERT_TRUE(lexer->Next());
    lexer->Error("Bad");
    // Each failed lexer ends at once, so this single call goes from level1999.inc back to
    // main.cfg, closing one level per step.
    EXPECT_FALSE(lexer->Next());
  }  // closes the whole chain
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Bad in \"level1999.inc\" at line 1\r\n");
}

}  // namespace
}  // namespace ferlux
