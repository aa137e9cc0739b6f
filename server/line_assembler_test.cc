// Command lines assembled from receives of at most 64 bytes into the
// 256-byte buffer of a connection.
#include "server/line_assembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ferlux {
namespace {

// What one run of Feed observed: the lines handed to the handler, in order, and whether the
// connection would stay open. Bytes still held at the end show up in neither field.
struct Outcome {
  std::vector<std::string> lines;
  bool goes_on = true;
};

// Feeds each piece as the client sent it; a piece longer than the receive
// space arrives in several receives, as recv would deliver it.
Outcome Feed(const std::vector<std::string>& pieces, const std::string& stop_at = "\x01") {
  LineAssembler assembler;
  Outcome outcome;
  // Records the line before comparing it, so the line that stops the connection is itself part of
  // the outcome. No row of kCases contains a line equal to the default stop_at, so there only a
  // full buffer ends a run.
  const auto handler = [&](std::string& line) {
    outcome.lines.push_back(line);
    return line != stop_at;
  };
  for (const std::string& piece : pieces) {
    std::size_t offset = 0;
    while (offset < piece.size()) {
      // Asked for again before every receive, because Take changes how many bytes are held and
      // with that both the start and the size of the space.
      const std::span<char> space = assembler.ReceiveSpace();
      const std::size_t count = std::min(space.size(), piece.size() - offset);
      std::memcpy(space.data(), piece.data() + offset, count);
      offset += count;
      if (!assembler.Take(count, handler)) {
        outcome.goes_on = false;
        return outcome;
      }
    }
  }
  return outcome;
}

struct AssemblyCase {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> lines;
  bool goes_on;
};

std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// The two sides of the limit: 253 characters and CR LF make 255 bytes, the most that fits, while
// 254 make 256 and fill the buffer.
const std::string k253(253, 'X');
const std::string k254(254, 'X');

const AssemblyCase kCases[] = {
    {"one line", {"STAT\r\n"}, {"STAT"}, true},
    {"empty line", {"\r\n"}, {""}, true},
    {"CR and LF in two receives", {"STAT\r", "\n"}, {"STAT"}, true},
    {"line in several pieces", {"ST", "A", "T\r", "\nRU", "LES\r\n"}, {"STAT", "RULES"}, true},
    {"two lines in one receive", {"RULES\r\nSTAT\r\n"}, {"RULES", "STAT"}, true},
    {"rest of a line waits", {"STAT\r\nRUL"}, {"STAT"}, true},
    {"LF alone is no line end", {"STAT\n", "Q\r\n"}, {"STAT\nQ"}, true},
    {"CR alone is no line end", {"STAT\rQ\r\n"}, {"STAT\rQ"}, true},
    {"LF then CR is no line end", {"STAT\n\rQ"}, {}, true},
    {"253 characters fit", {k253 + "\r\n"}, {k253}, true},
    {"253 characters in small pieces",
     {k253.substr(0, 100), k253.substr(100), "\r", "\n"},
     {k253},
     true},
    {"254 characters fill the buffer", {k254 + "\r\n"}, {}, false},
    {"256 bytes without a line end", {std::string(256, 'A')}, {}, false},
    {"LF-ended lines pile up until full",
     {std::string(128, '\n'), std::string(128, 'A')},
     {},
     false},
    // Whatever it holds: a full buffer ends the connection before its lines.
    {"full buffer with a line in it",
     {std::string(200, 'A'), std::string(54, 'B') + "\r\n"},
     {},
     false},
    {"many short lines never fill it",
     {Repeat("STAT\r\n", 50)},
     std::vector<std::string>(50, "STAT"),
     true},
};

TEST(LineAssemblerTest, AssemblesLinesEndedByCrLf) {
  // Each row gets a fresh assembler inside Feed, so no held bytes leak from one row into the next.
  for (const AssemblyCase& row : kCases) {
    const Outcome outcome = Feed(row.pieces);
    EXPECT_EQ(outcome.lines, row.lines) << row.name;
    EXPECT_EQ(outcome.goes_on, row.goes_on) << row.name;
  }
}

// All three lines arrive in a single receive, yet RULES is never handed over: Take returns as soon
// as the handler refuses QUIT.
TEST(LineAssemblerTest, StopsAtTheLineWhoseHandlerEndsTheConnection) {
  const Outcome outcome = Feed({"STAT\r\nQUIT\r\nRULES\r\n"}, "QUIT");
  EXPECT_EQ(outcome.lines, std::vector<std::string>({"STAT", "QUIT"}));
  EXPECT_FALSE(outcome.goes_on);
}

TEST(LineAssemblerTest, ReceivesAtMost64BytesAndNeverPastTheBuffer) {
  LineAssembler assembler;
  const auto keep = [](std::string&) { return true; };
  std::vector<std::size_t> spaces;
  // Ends because the bytes contain no CR LF: nothing is ever released, and the fourth receive
  // brings the held bytes to 256, which Take refuses.
  while (true) {
    const std::span<char> space = assembler.ReceiveSpace();
    spaces.push_back(space.size());
    std::memset(space.data(), 'A', space.size());
    if (!assembler.Take(space.size(), keep)) break;
  }
  EXPECT_EQ(spaces, std::vector<std::size_t>({64, 64, 64, 64}));

  // Four full receives end exactly at the buffer's end, so the loop above never sees a shortened
  // space. Starting with 40 bytes does: 40 + 3 * 64 = 232 held, which leaves 256 - 232 = 24, less
  // than a whole chunk.
  LineAssembler partial;
  std::span<char> space = partial.ReceiveSpace();
  std::memset(space.data(), 'A', 40);
  ASSERT_TRUE(partial.Take(40, keep));
  for (int i = 0; i < 3; ++i) {
    space = partial.ReceiveSpace();
    std::memset(space.data(), 'A', space.size());
    ASSERT_TRUE(partial.Take(space.size(), keep));
  }
  EXPECT_EQ(partial.Held(), 232u);
  EXPECT_EQ(partial.ReceiveSpace().size(), 24u);
}

}  // namespace
}  // namespace ferlux
