// The configuration reader on real files in a temporary directory.
#include "core/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/harness/temp_dir.h"

namespace ferlux {
namespace {

// Holds what one reading left behind. Each reading gets a new Outcome with its own settings and
// table, so no case can pass on values stored by the case before it.
struct Outcome {
  bool ok = false;
  std::string output;
  Settings settings;
  InterfaceTable interfaces;
};

// The fixture makes a temporary directory the working directory for the length of a test. Tests
// can therefore use bare names such as "ferlux.cfg" and "net.inc", and the expected messages quote
// the same bare names without a path.
class ConfigTest : public ::testing::Test {
 protected:
  // ExeDir is a global that FileChosenFromTheCommandLine changes; it is put back here so that
  // tests run later in the same process do not see that test's directory.
  void TearDown() override { ExeDir = "/"; }

  // The stream is a temporary, closed at the end of the statement, so the content is on file
  // before the reader opens it. An existing file is replaced, which lets one test read several
  // texts in turn. Binary mode keeps line ends as written.
  static void Write(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }

  // Reads content as ferlux.cfg into default settings and an empty table.
  static Outcome ReadText(const std::string& content) {
    Write("ferlux.cfg", content);
    Outcome outcome;
    ::testing::internal::CaptureStdout();
    // ReadConfigFile is called rather than ReadConfig, so the "Read config file" line never gets
    // into output; what is captured is what the reading itself printed.
    outcome.ok = ReadConfigFile("ferlux.cfg", outcome.settings, outcome.interfaces);
    outcome.output = ::testing::internal::GetCapturedStdout();
    return outcome;
  }

  // Must stay declared before working_dir_, which is built from its path. Members are destroyed in
  // reverse order, so the working directory is given up before the temporary directory goes away.
  testing::TempDir dir_;

 private:
  testing::ScopedWorkingDir working_dir_{dir_.path()};
};

// Joins the table in entry order as "name/mode " with a space after each entry, the last one too.
// One string comparison then checks the names, modes, order and number of entries together.
std::string Interfaces(const InterfaceTable& table) {
  std::string text;
  for (const InterfaceEntry& entry : table.entries) {
    text += entry.name + "/" + std::to_string(entry.receive_mode) + " ";
  }
  return text;
}

// Prints from the smallest unit to the largest, the reverse of the digits in a RESET value:
// "0212312359" is year 02, month 12, day 31, hour 23, minute 59 and comes out as "59 23 31 12 2".
std::string ScheduleText(const ResetSchedule& s) {
  return std::to_string(s.minute) + " " + std::to_string(s.hour) + " " + std::to_string(s.day) +
         " " + std::to_string(s.month) + " " + std::to_string(s.year);
}

// ---- Accepted statements ----

struct AcceptedCase {
  std::string content;
  // Looks only at the setting the statement is about; success and empty output are checked by the
  // loop for every case.
  std::function<void(const Outcome&)> check;
};

// The cases show that keys match in any letter case, that interface names are stored in lower
// case, and that an interface without a receive mode gets 3. When a key is repeated, as with PORT
// 21 and then 22, the later value stands.
TEST_F(ConfigTest, AcceptedStatements) {
  const AcceptedCase cases[] = {
      {"INTERFACE lan0\n",
       [](const Outcome& o) { EXPECT_EQ(Interfaces(o.interfaces), "lan0/3 "); }},
      {"INTERFACE LAN0 7\n",
       [](const Outcome& o) { EXPECT_EQ(Interfaces(o.interfaces), "lan0/7 "); }},
      {"INTERFACE lan0   7\n",
       [](const Outcome& o) { EXPECT_EQ(Interfaces(o.interfaces), "lan0/7 "); }},
      {"interface lan0 $F\nINTERFACE lan1 1\n# c\nINTERFACE\teth \t 2\n",
       [](const Outcome& o) { EXPECT_EQ(Interfaces(o.interfaces), "lan0/15 lan1/1 eth/2 "); }},
      {"PORT 80\n", [](const Outcome& o) { EXPECT_EQ(o.settings.Port, 80); }},
      {"PORT $50\n", [](const Outcome& o) { EXPECT_EQ(o.settings.Port, 80); }},
      {"PORT   +$5a\n", [](const Outcome& o) { EXPECT_EQ(o.settings.Port, 90); }},
      // A tab, or a run of blanks, separates like one space.
      {"PORT\t80\n", [](const Outcome& o) { EXPECT_EQ(o.settings.Port, 80); }},
      {"PORT \t80\n", [](const Outcome& o) { EXPECT_EQ(o.settings.Port, 80); }},
      {"PORT 21\nPORT 22\n", [](const Outcome& o) { EXPECT_EQ(o.settings.Port, 22); }},
      {"MAXCLIENTS 0\n", [](const Outcome& o) { EXPECT_EQ(o.settings.MaxClients, 0); }},
      {"SAVESTATFREQ 0\n", [](const Outcome& o) { EXPECT_EQ(o.settings.SaveStatFreq, 0); }},
      {"PORT 1\n", [](const Outcome& o) { EXPECT_EQ(o.settings.RepeatMemory, 256); }},
      {"REPEATMEMORY 8\n", [](const Outcome& o) { EXPECT_EQ(o.settings.RepeatMemory, 8); }},
      {"REPEATMEMORY 16384\n", [](const Outcome& o) { EXPECT_EQ(o.settings.RepeatMemory, 16384); }},
      {"RESET\n",
       [](const Outcome& o) {
         // A field that the value does not give becomes 255, so a bare RESET sets all five. That
         // differs from a file with no RESET statement, which leaves all five at 0.
         EXPECT_EQ(ScheduleText(o.settings.Schedule), "255 255 255 255 255");
       }},
      {"RESET 0000\n",
       [](const Outcome& o) { EXPECT_EQ(ScheduleText(o.settings.Schedule), "0 0 255 255 255"); }},
      {"RESET 010000\n",
       [](const Outcome& o) { EXPECT_EQ(ScheduleText(o.settings.Schedule), "0 0 1 255 255"); }},
      {"RESET 12010000\n",
       [](const Outcome& o) { EXPECT_EQ(ScheduleText(o.settings.Schedule), "0 0 1 12 255"); }},
      {"RESET 0212312359\n",
       [](const Outcome& o) { EXPECT_EQ(ScheduleText(o.settings.Schedule), "59 23 31 12 2"); }},
      {"RESET 930\n",
       [](const Outcome& o) {
         // Pairs of digits are taken from the right. "930" gives minute 30, and the single 9 left
         // over is no full pair, so the hour stays 255; "0930" in the next case gives hour 9.
         EXPECT_EQ(ScheduleText(o.settings.Schedule), "30 255 255 255 255");
       }},
      {"RESET 0930\n",
       [](const Outcome& o) { EXPECT_EQ(ScheduleText(o.settings.Schedule), "30 9 255 255 255"); }},
      // Only the last ten characters are looked at.
      {"RESET x990212312359\n",
       [](const Outcome& o) { EXPECT_EQ(ScheduleText(o.settings.Schedule), "59 23 31 12 2"); }},
      {"rules D:\\lists\\My List.lst\n",
       [](const Outcome& o) { EXPECT_EQ(o.settings.RulesFile, "D:\\lists\\My List.lst"); }},
      {"RULES  \"a b\".lst\n",
       [](const Outcome& o) { EXPECT_EQ(o.settings.RulesFile, "\"a b\".lst"); }},
      {"StatFile /var/lib/Ferlux.stat\n",
       [](const Outcome& o) { EXPECT_EQ(o.settings.StatFile, "/var/lib/Ferlux.stat"); }},
  };
  for (const AcceptedCase& c : cases) {
    // The cases share one loop, so the statement is added to any failure message to tell which
    // case failed.
    SCOPED_TRACE(c.content);
    const Outcome outcome = ReadText(c.content);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.output, "");
    c.check(outcome);
  }
}

// A file holding only a blank line and a comment is valid. The expected values come from a fresh
// Settings object, so changing one of those defaults does not break this test.
TEST_F(ConfigTest, KeysNotGivenKeepTheirDefaults) {
  const Outcome outcome = ReadText("\n# nothing\n");
  EXPECT_TRUE(outcome.ok);
  const Settings defaults;
  EXPECT_EQ(outcome.settings.Port, defaults.Port);
  EXPECT_EQ(outcome.settings.MaxClients, defaults.MaxClients);
  EXPECT_EQ(outcome.settings.SaveStatFreq, defaults.SaveStatFreq);
  EXPECT_EQ(ScheduleText(outcome.settings.Schedule), "0 0 0 0 0");
  EXPECT_EQ(outcome.interfaces.Count(), 0u);
}

// ---- Errors: the exact lines printed ----

struct ErrorCase {
  std::string content;
  // The whole of standard output, including the "\r\n" that ends each message, so an extra or
  // missing line fails the case.
  std::string output;
};

// Line numbers start at 1 and count blank and comment lines. A value runs to the end of its line,
// so "80 # note" is refused as a port. $100000000 is 2 to the power 32: cut to 32 bits it would be
// 0, a valid port, so this case catches a parser that wraps around.
TEST_F(ConfigTest, RefusedStatements) {
  const ErrorCase cases[] = {
      {"INTERFACE lan00\n", "Invalid interface value in \"ferlux.cfg\" at line 1\r\n"},
      {"INTERFACE lan0 0\n", "Invalid receive mode value in \"ferlux.cfg\" at line 1\r\n"},
      {"INTERFACE lan0 16\n", "Invalid receive mode value in \"ferlux.cfg\" at line 1\r\n"},
      {"INTERFACE lan0 x\n", "Receive mode must be integer value in \"ferlux.cfg\" at line 1\r\n"},
      {"INTERFACE lan0 7 8\n",
       "Receive mode must be integer value in \"ferlux.cfg\" at line 1\r\n"},
      {"INTERFACE lan0\n# again\nINTERFACE LAN0 4\n",
       "Duplicate interface in \"ferlux.cfg\" at line 3\r\n"},
      // Each check of one statement reports; the second one in the failed state.
      {"INTERFACE lan00 99\n",
       "Invalid receive mode value in \"ferlux.cfg\" at line 1\r\n"
       "Invalid interface value in \"ferlux.cfg\" at line -1\r\n"},
      {"INTERFACE lan0\nINTERFACE lan0 0\n",
       "Invalid receive mode value in \"ferlux.cfg\" at line 2\r\n"
       "Duplicate interface in \"ferlux.cfg\" at line -1\r\n"},
      {"\nPORT 80x\n", "Invalid port value in \"ferlux.cfg\" at line 2\r\n"},
      {"PORT\n", "Invalid port value in \"ferlux.cfg\" at line 1\r\n"},
      {"PORT $\n", "Invalid port value in \"ferlux.cfg\" at line 1\r\n"},
      {"PORT 80 # note\n", "Invalid port value in \"ferlux.cfg\" at line 1\r\n"},
      {"PORT 2147483648\n", "Invalid port value in \"ferlux.cfg\" at line 1\r\n"},
      {"PORT $100000000\n", "Invalid port value in \"ferlux.cfg\" at line 1\r\n"},
      {"MAXCLIENTS many\n", "Invalid MaxClients value in \"ferlux.cfg\" at line 1\r\n"},
      {"MAXCLIENTS -2147483649\n", "Invalid MaxClients value in \"ferlux.cfg\" at line 1\r\n"},
      {"SAVESTATFREQ 1h\n", "Invalid value of seconds in \"ferlux.cfg\" at line 1\r\n"},
      {"SAVESTATFREQ 99999999999\n", "Invalid value of seconds in \"ferlux.cfg\" at line 1\r\n"},
      {"STATHISTORYCOUNT - 1\n", "Invalid count value in \"ferlux.cfg\" at line 1\r\n"},
      {"REPEATMEMORY 0\n", "Invalid repeat memory value in \"ferlux.cfg\" at line 1\r\n"},
      {"REPEATMEMORY 16385\n", "Invalid repeat memory value in \"ferlux.cfg\" at line 1\r\n"},
      {"REPEATMEMORY 8M\n", "Invalid repeat memory value in \"ferlux.cfg\" at line 1\r\n"},
      {"RESET 9a30\n", "Invalid reset rule in \"ferlux.cfg\" at line 1\r\n"},
      {"RESET 00 00\n", "Invalid reset rule in \"ferlux.cfg\" at line 1\r\n"},
      {"INTERFACES lan0\n", "Identifier expected: INTERFACES in \"ferlux.cfg\" at line 1\r\n"},
      {"\n\n\nInterfac lan0\n", "Identifier expected: Interfac in \"ferlux.cfg\" at line 4\r\n"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.content);
    const Outcome outcome = ReadText(c.content);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.output, c.output);
  }
}

// A value that does not fit its setting is refused with the key's message,
// never cut to its low-order bits.
TEST_F(ConfigTest, ValuesAtAndPastTheirWidth) {
  // Limits are tested together with their nearest neighbours, and some values are picked to look
  // valid if cut. In 16 bits, port 65536 would become 0 and both receive modes 65537 and -65535
  // would become 1; in 8 bits, a history count of 300 would become 44.
  const struct {
    const char* line;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"PORT 0", nullptr},
      {"PORT 65535", nullptr},
      {"PORT 65536", "Invalid port value"},
      {"PORT $10000", "Invalid port value"},
      {"PORT -1", "Invalid port value"},
      {"STATHISTORYCOUNT 0", nullptr},
      {"STATHISTORYCOUNT 255", nullptr},
      {"STATHISTORYCOUNT 256", "Invalid count value"},
      {"STATHISTORYCOUNT 300", "Invalid count value"},
      {"STATHISTORYCOUNT -1", "Invalid count value"},
      {"MAXCLIENTS 0", nullptr},
      {"MAXCLIENTS 2147483647", nullptr},
      {"MAXCLIENTS -1", "Invalid MaxClients value"},
      {"MAXCLIENTS -2147483648", "Invalid MaxClients value"},
      {"SAVESTATFREQ 0", nullptr},
      {"SAVESTATFREQ 2147483647", nullptr},
      {"SAVESTATFREQ -5", "Invalid value of seconds"},
      {"INTERFACE lan0 15", nullptr},
      {"INTERFACE lan0 65537", "Invalid receive mode value"},
      {"INTERFACE lan0 -65535", "Invalid receive mode value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome outcome = ReadText(std::string(c.line) + "\n");
    EXPECT_EQ(outcome.ok, c.message == nullptr);
    EXPECT_EQ(outcome.output, c.message == nullptr
                                  ? std::string()
                                  : std::string(c.message) + " in \"ferlux.cfg\" at line 1\r\n");
  }
  // Acceptance alone does not show that a value was kept whole, so the largest ones are read back
  // from the settings.
  const Outcome widest = ReadText("PORT 65535\nSTATHISTORYCOUNT 255\nMAXCLIENTS 2147483647\n");
  EXPECT_EQ(widest.settings.Port, 65535);
  EXPECT_EQ(widest.settings.StatHistoryCount, 255);
  EXPECT_EQ(widest.settings.MaxClients, 2147483647);
}

TEST_F(ConfigTest, AnErrorStopsTheReading) {
  const Outcome outcome = ReadText("PORT 80\nBOGUS 1\nPORT 90\nINTERFACE lan0\n");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.output, "Identifier expected: BOGUS in \"ferlux.cfg\" at line 2\r\n");
  EXPECT_EQ(outcome.settings.Port, 80);
  EXPECT_EQ(outcome.interfaces.Count(), 0u);
}

TEST_F(ConfigTest, AtMostFifteenInterfaces) {
  std::string content;
  for (int i = 0; i < 16; ++i) content += "INTERFACE if" + std::to_string(i) + "\n";
  const Outcome outcome = ReadText(content);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.output, "Too many interfaces (at most 15) in \"ferlux.cfg\" at line 16\r\n");
  // ASSERT ends the test here on a wrong count, because calling back() on an empty table would be
  // undefined.
  ASSERT_EQ(outcome.interfaces.Count(), 15u);
  EXPECT_EQ(outcome.interfaces.entries.back().name, "if14");
}

// ---- Files ----

TEST_F(ConfigTest, ErrorInAnIncludedFileNamesThatFile) {
  // %0 and %1 stand for the words after the file name in the INCLUDE statement, here LAN0 and 7.
  // The third line therefore reads as "PORT 7x", which is no integer.
  Write("net.inc", "INTERFACE %0\nMAXCLIENTS %1\nPORT %1x\n");
  const Outcome outcome = ReadText("INCLUDE net.inc LAN0 7\nSAVESTATFREQ 3\n");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.output, "Invalid port value in \"net.inc\" at line 3\r\n");
  // Statements of the included file that came before the error remain applied, just as in the main
  // file.
  EXPECT_EQ(Interfaces(outcome.interfaces), "lan0/3 ");
  EXPECT_EQ(outcome.settings.MaxClients, 7);
  // The error in the included file ends the outer file too: SAVESTATFREQ 3 is not reached, and the
  // default of 86400 remains.
  EXPECT_EQ(outcome.settings.SaveStatFreq, 86400);
}

// The message first names the file that could not be opened and the system's reason, then the file
// and line of the INCLUDE statement. The statement after it is not read.
TEST_F(ConfigTest, IncludeThatCannotBeOpenedFailsTheReadingAtItsLine) {
  const Outcome outcome = ReadText("PORT 80\nINCLUDE missing.cfg\nPORT 90\n");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(
      outcome.output,
      "Error open \"missing.cfg\": No such file or directory in \"ferlux.cfg\" at line 2\r\n");
  EXPECT_EQ(outcome.settings.Port, 80);
}

TEST_F(ConfigTest, IncludeCycleFailsTheReading) {
  Write("net.inc", "INTERFACE lan0\nINCLUDE ferlux.cfg\n");
  const Outcome outcome = ReadText("PORT 80\nINCLUDE net.inc\nPORT 90\n");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.output,
            "INCLUDE cycle: \"ferlux.cfg\" is already being read in \"net.inc\" at line 2\r\n");
  EXPECT_EQ(outcome.settings.Port, 80);
}

TEST_F(ConfigTest, FileChosenFromTheCommandLine) {
  Write("my.cfg", "PORT 81\n");
  // Points the default location at a directory that was not created, so falling back to the
  // default file must fail with a recognisable path. The slash is added because the default name
  // is ExeDir directly followed by "ferlux.cfg".
  ExeDir = dir_.File("nowhere") + "/";
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string output;
  };
  // A file name in last place is used, also after -D. With -D last, or with no arguments, the
  // default file is tried and no "Read config file" line is printed. The announcement comes before
  // the open, so it appears even when the open fails.
  const Case cases[] = {
      {{"-D", "my.cfg"}, true, "Read config file: my.cfg...\r\n"},
      {{"my.cfg", "-D"},
       false,
       "Error open \"" + ExeDir + "ferlux.cfg\": No such file or directory\r\n"},
      {{}, false, "Error open \"" + ExeDir + "ferlux.cfg\": No such file or directory\r\n"},
      {{"other.cfg"},
       false,
       "Read config file: other.cfg...\r\nError open \"other.cfg\": No such file or directory\r\n"},
  };
  for (const Case& c : cases) {
    Settings settings;
    InterfaceTable interfaces;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ReadConfig(c.args, settings, interfaces), c.ok);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output);
    // Port 81 can only come from my.cfg, which shows that the chosen file was really read; a
    // failed open leaves the port at 0.
    EXPECT_EQ(settings.Port, c.ok ? 81 : 0);
  }
}

TEST(ParseConfigIntegerTest, Syntax) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  // Range is judged on the value, not on the number of digits: 21 digits with leading zeros give
  // 12, while $80000000 is refused rather than wrapped to a negative number. The minimum is
  // written as -2147483647 - 1 because the literal 2147483648 does not fit an int.
  const Case cases[] = {
      {"0", 0},
      {"  42", 42},
      {"+7", 7},
      {"-7", -7},
      {"$ff", 255},
      {"$FF", 255},
      {"-$10", -16},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"$7FFFFFFF", 2147483647},
      {"000000000000000000012", 12},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"$80000000", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"$g", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"12 ", std::nullopt},
      {"\t12", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"0x10", std::nullopt},
  };
  // Comparing optionals keeps a refusal apart from a parsed 0. The text is streamed into the
  // failure message to identify the case.
  for (const Case& c : cases) EXPECT_EQ(ParseConfigInteger(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace ferlux

namespace ferlux {
namespace {

TEST_F(ConfigTest, MetricsAndBindAddresses) {
  Outcome outcome = ReadText("METRICS [::1]:9469\nBIND 127.0.0.1\n");
  EXPECT_TRUE(outcome.ok) << outcome.output;
  EXPECT_EQ(outcome.settings.Metrics, "[::1]:9469");
  // The address is held in network byte order, hence htonl around the constant, which is in host
  // order.
  EXPECT_EQ(outcome.settings.Bind, htonl(INADDR_LOOPBACK));

  outcome = ReadText("PORT 80\n");
  EXPECT_EQ(outcome.settings.Metrics, "");  // no endpoint
  EXPECT_EQ(outcome.settings.Bind, 0u);     // every address

  // METRICS needs a numeric address and a port other than 0; a port alone or a host name is
  // refused. BIND wants all four parts of an IPv4 address, so "10.1" is an error here although
  // inet_aton would read it as 10.0.0.1.
  const ErrorCase cases[] = {
      {"\nMETRICS 9469\n", "Invalid metrics address in \"ferlux.cfg\" at line 2\r\n"},
      {"METRICS localhost:9469\n", "Invalid metrics address in \"ferlux.cfg\" at line 1\r\n"},
      {"METRICS 127.0.0.1:0\n", "Invalid metrics address in \"ferlux.cfg\" at line 1\r\n"},
      {"METRICS\n", "Invalid metrics address in \"ferlux.cfg\" at line 1\r\n"},
      {"BIND 10.1\n", "Invalid bind address in \"ferlux.cfg\" at line 1\r\n"},
      {"BIND ::1\n", "Invalid bind address in \"ferlux.cfg\" at line 1\r\n"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.content);
    outcome = ReadText(c.content);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.output, c.output);
  }
}

// The web configuration is read with the statement, so that its fault is
// reported with both positions; its own reader is tested beside it.
TEST_F(ConfigTest, MetricsConfigIsReadWithTheStatement) {
  Write("web.yml",
        "basic_auth_users:\n  prometheus: "
        "$2y$04$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW\n");
  Outcome outcome = ReadText("METRICSCONFIG web.yml\n");
  EXPECT_TRUE(outcome.ok) << outcome.output;
  EXPECT_EQ(outcome.settings.MetricsConfig, "web.yml");

  Write("web.yml", "basic_auth_users:\n  prometheus: secret\n");
  outcome = ReadText("\nMETRICSCONFIG web.yml\n");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.output,
            "Invalid metrics web configuration: the hash of \"prometheus\" is not a bcrypt hash "
            "in \"web.yml\" at line 2, column 15 in \"ferlux.cfg\" at line 2\r\n");
  // The file name is not kept when the file it names is refused.
  EXPECT_EQ(outcome.settings.MetricsConfig, "");
}

TEST_F(ConfigTest, InstanceNameAndClientIdle) {
  Outcome outcome = ReadText("PORT 80\n");
  EXPECT_EQ(outcome.settings.Instance, "");  // the unnamed instance
  EXPECT_EQ(outcome.settings.ClientIdle, 670);

  // 32 characters is the longest name allowed. "site-2_" takes 7 and substr(7) leaves 25, so the
  // accepted name is exactly 32 long and also covers digits, "-" and "_"; the first refused case
  // adds one character to make 33.
  const std::string longest(32, 'n');
  outcome = ReadText("INSTANCE site-2_" + longest.substr(7) + "\nCLIENTIDLE 5\n");
  EXPECT_TRUE(outcome.ok) << outcome.output;
  EXPECT_EQ(outcome.settings.Instance, "site-2_" + longest.substr(7));
  EXPECT_EQ(outcome.settings.ClientIdle, 5);

  // The name becomes part of file names under /dev/shm.
  const ErrorCase cases[] = {
      {"INSTANCE " + longest + "n\n", "Invalid instance name in \"ferlux.cfg\" at line 1\r\n"},
      {"INSTANCE ../x\n", "Invalid instance name in \"ferlux.cfg\" at line 1\r\n"},
      {"INSTANCE a b\n", "Invalid instance name in \"ferlux.cfg\" at line 1\r\n"},
      {"INSTANCE\n", "Invalid instance name in \"ferlux.cfg\" at line 1\r\n"},
      {"CLIENTIDLE 0\n", "Invalid ClientIdle value in \"ferlux.cfg\" at line 1\r\n"},
      {"CLIENTIDLE x\n", "Invalid ClientIdle value in \"ferlux.cfg\" at line 1\r\n"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.content);
    outcome = ReadText(c.content);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.output, c.output);
  }
}

// Both keys accept 1 to 255. The 0 that AccountingThreads starts with can only come from leaving
// the key out, since writing 0 in the file is refused.
TEST_F(ConfigTest, ThreadCountsOfCaptureAndAccounting) {
  Outcome outcome = ReadText("PORT 80\n");
  EXPECT_EQ(outcome.settings.CaptureThreads, 1);
  EXPECT_EQ(outcome.settings.AccountingThreads, 0);  // chosen at start-up
  outcome = ReadText("CAPTURETHREADS 4\nACCOUNTINGTHREADS 255\n");
  EXPECT_TRUE(outcome.ok) << outcome.output;
  EXPECT_EQ(outcome.settings.CaptureThreads, 4);
  EXPECT_EQ(outcome.settings.AccountingThreads, 255);
  for (const char* key : {"CAPTURETHREADS", "ACCOUNTINGTHREADS"}) {
    // The conversion to std::string makes this compare the characters; two const char pointers
    // would be compared by address. The message spells the key in mixed case, so the name cannot
    // be taken from the key itself.
    const std::string name = key == std::string("CAPTURETHREADS") ? "Capture" : "Accounting";
    for (const char* value : {"0", "256", "x", "-1"}) {
      const std::string text = std::string(key) + " " + value + "\n";
      SCOPED_TRACE(text);
      outcome = ReadText(text);
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.output,
                "Invalid " + name + "Threads value in \"ferlux.cfg\" at line 1\r\n");
    }
  }
}

}  // namespace
}  // namespace ferlux
