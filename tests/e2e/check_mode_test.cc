// The check of the files, ferlux -t, as an operator runs it before a
// restart: real files in a temporary directory, the real executable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness/harness.h"

namespace ferlux::testing {
namespace {

const std::string kBanner = "Ferlux 1.0.0 - IP traffic accounting\r\n\r\n";

class CheckModeTest : public ::testing::Test {
 protected:
  // A configuration naming the rules list and statistics file of dir_.
  std::string Config(const std::string& lines) {
    return dir_.Write("ferlux.cfg", "RULES " + dir_.File("rules.lst") + "\nSTATFILE " +
                                        dir_.File("ferlux.stat") + "\n" + lines);
  }
  std::string At(const std::string& message, const std::string& file, int line) {
    return message + " in \"" + dir_.File(file) + "\" at line " + std::to_string(line) + "\r\n";
  }
  // What the check prints after the banner for the files of dir_.
  std::string Reading() { return "Read config file: " + dir_.File("ferlux.cfg") + "...\r\n"; }

  TempDir dir_;
};

constexpr char kCleanRules[] =
    "RULE CALC\n  COMMENT office to web\n  INTERFACE lan0\n  SRCADDR 192.168.1.0/24\n"
    "  TCP *:80,443\nEND\n"
    "RULE DENY\n  COMMENT rest of the office\n  SRCADDR 192.168.1.0/24\nEND\n"
    "RULE CALC\n  COMMENT everything else\n  SRCMASK /0\nEND\n";

// Nothing but the files is opened: the interfaces do not exist, the port is
// taken, and the check passes all the same.
TEST_F(CheckModeTest, CleanFilesPassWithoutOpeningAnything) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::uint16_t port = FreePort();
  address.sin_port = htons(port);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  dir_.Write("rules.lst", kCleanRules);
  const std::string config =
      Config("INTERFACE lan0\nINTERFACE nx9 7\nPORT " + std::to_string(port) + "\n");
  const RunResult result = RunFerlux({"-t", config});
  close(holder);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, kBanner + Reading() + "Read list-file: " + dir_.File("rules.lst") +
                            "...\r\nConfiguration OK: 2 interfaces, 3 rules\r\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(IsIsolated() && std::filesystem::exists("/dev/shm/sem.FERLUXSTOPSEM"));
}

// Three problems in two files, each reported with its place; one statement
// reports once.
TEST_F(CheckModeTest, EveryProblemIsReportedAndTheStatusIs78) {
  dir_.Write("rules.lst",
             "RULE CALC\n  SRCMASK banana\nEND\n"
             "RULE DENY\n  TCP 80 81\n  TCP 70000\nEND\n"
             "RULE CALC\n  COMMENT never ended\n");
  const std::string config =
      Config("INTERFACE lan0\nINTERFAC wan0\nPORT 65536\nINTERFACE lan00 99\n");
  const RunResult result = RunFerlux({"-t", config});
  EXPECT_EQ(result.exit_code, 78);
  EXPECT_EQ(result.out, kBanner + Reading() + At("Identifier expected: INTERFAC", "ferlux.cfg", 4) +
                            At("Invalid port value", "ferlux.cfg", 5) +
                            At("Invalid receive mode value", "ferlux.cfg", 6) +
                            "Read list-file: " + dir_.File("rules.lst") + "...\r\n" +
                            At("Invalid address", "rules.lst", 2) +
                            At("Error value of port", "rules.lst", 5) +
                            At("Error value of port", "rules.lst", 6) +
                            At("END expected", "rules.lst", 8) + "Configuration check failed\r\n");
}

TEST_F(CheckModeTest, FileProblemsOfEveryKind) {
  dir_.Write("office.inc", "RULE DENY\nEND\nINCLUDE " + dir_.File("rules.lst") + "\n");
  dir_.Write("rules.lst", "INCLUDE " + dir_.File("office.inc") + "\nINCLUDE /dev/zero\n");
  const std::string config = Config("INCLUDE " + dir_.File("missing.inc") + "\n");
  const RunResult result = RunFerlux({"-t", config});
  EXPECT_EQ(result.exit_code, 78);
  EXPECT_EQ(result.out,
            kBanner + Reading() +
                At("Error open \"" + dir_.File("missing.inc") + "\": No such file or directory",
                   "ferlux.cfg", 3) +
                "Interface(s) must be specified in \"" + dir_.File("ferlux.cfg") + "\"\r\n" +
                "Read list-file: " + dir_.File("rules.lst") + "...\r\n" +
                At("INCLUDE cycle: \"" + dir_.File("rules.lst") + "\" is already being read",
                   "office.inc", 3) +
                At("Error open \"/dev/zero\": not a regular file", "rules.lst", 2) +
                "Configuration check failed\r\n");
}

// What a start only warns of passes the check, as the unit's ExecStartPre=
// must let such a start go on; -W, for a CI, makes it fail.
TEST_F(CheckModeTest, RulesThatCanNeverCountAreWarningsThatFailOnlyWithMinusW) {
  dir_.Write("rules.lst",
             "RULE DENY\n  COMMENT all from office\n  SRCADDR 192.168.1.0/24\nEND\n"
             "RULE CALC\n  COMMENT ssh to servers\n  SRCADDR 192.168.1.7/32\n  TCP *:22\nEND\n"
             "RULE CALC\n  COMMENT partly behind it\n  SRCADDR 192.168.0.0/16\nEND\n");
  const std::string config = Config("INTERFACE lan0\n");
  const std::string report = kBanner + Reading() + "Read list-file: " + dir_.File("rules.lst") +
                             "...\r\nWarning: rule 1 (\"ssh to servers\") can never count: rule 0 "
                             "(\"all from office\", deny) takes all its packets\r\n";
  const RunResult accepted = RunFerlux({"-t", config});
  EXPECT_EQ(accepted.exit_code, 0);
  EXPECT_EQ(accepted.out, report + "Configuration OK: 1 interfaces, 3 rules\r\n");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-t", "-W", config}, {"-W", "-t", config}}) {
    const RunResult strict = RunFerlux(args);
    EXPECT_EQ(strict.exit_code, 78) << args[0];
    EXPECT_EQ(strict.out, report + "Configuration check failed\r\n") << args[0];
  }
}

// With -C before the file name the statistics file is read as well; its
// errors fail the check, its warnings only with -W.
TEST_F(CheckModeTest, StatisticsFileWithMinusC) {
  dir_.Write("rules.lst", kCleanRules);
  const std::string config = Config("INTERFACE lan0\n");
  const std::string stat_head = "Read statistics: " + dir_.File("ferlux.stat") + "...\r\n";
  const std::string ok = "Configuration OK: 1 interfaces, 3 rules\r\n";

  // No file yet: the first start of a period, which a start goes on from.
  const RunResult missing = RunFerlux({"-C", "-t", config});
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_NE(missing.out.find(stat_head + "No statistics file \"" + dir_.File("ferlux.stat") +
                             "\" yet: a new period starts\r\n" + ok),
            std::string::npos)
      << missing.out;

  std::string blocks;
  for (const char* comment : {"office to web", "rest of the office", "everything else"}) {
    blocks += std::string("rule 0 calc\r\n  Comment ") + comment + "\r\n  Bytes 12\r\nend rule\r\n";
  }
  const std::string header = "Period: 01/01/2024 00:00:00 - 02/01/2024 00:00:00\r\n\r\n";
  dir_.Write("ferlux.stat", header + blocks);
  const RunResult clean = RunFerlux({"-t", "-C", config});
  EXPECT_EQ(clean.exit_code, 0) << clean.out;
  EXPECT_NE(clean.out.find(stat_head + ok), std::string::npos) << clean.out;

  // Comments that differ: the start would carry the counts on.
  std::string renamed = header;
  for (const char* comment : {"office to web", "rest of the office", "all else"}) {
    renamed +=
        std::string("rule 0 calc\r\n  Comment ") + comment + "\r\n  Bytes 12\r\nend rule\r\n";
  }
  dir_.Write("ferlux.stat", renamed);
  const std::string differs =
      stat_head +
      "Warning. Rule #2 in rules list and statistic's files has different comments.\r\n";
  const RunResult warned = RunFerlux({"-t", "-C", config});
  EXPECT_EQ(warned.exit_code, 0) << warned.out;
  EXPECT_NE(warned.out.find(differs + ok), std::string::npos) << warned.out;
  const RunResult strict = RunFerlux({"-t", "-C", "-W", config});
  EXPECT_EQ(strict.exit_code, 78) << strict.out;
  EXPECT_NE(strict.out.find(differs + "Configuration check failed\r\n"), std::string::npos)
      << strict.out;

  dir_.Write("ferlux.stat",
             header + "rule 0 calc\r\n  Comment other\r\n  Bytes 12x\r\nend rule\r\n");
  const RunResult bad = RunFerlux({"-t", "-C", config});
  EXPECT_EQ(bad.exit_code, 78);
  EXPECT_NE(bad.out.find(stat_head + At("Invalid value", "ferlux.stat", 5) +
                         "Warning. Rule #0 in rules list and statistic's files has different "
                         "comments.\r\n" +
                         "Warning. rules list and statistic's files has different numbers of "
                         "rules.\r\nConfiguration check failed\r\n"),
            std::string::npos)
      << bad.out;

  // Without -C the statistics file is not looked at.
  const RunResult without = RunFerlux({"-t", config});
  EXPECT_EQ(without.exit_code, 0);
  EXPECT_EQ(without.out.find("Read statistics"), std::string::npos);
}

TEST_F(CheckModeTest, DefaultConfigurationBesideTheExecutable) {
  const RunResult result = RunFerlux({"-t"});
  const std::string exe = FerluxExe();
  EXPECT_EQ(result.exit_code, 78);
  EXPECT_EQ(result.out, kBanner + "Error open \"" + exe.substr(0, exe.rfind('/') + 1) +
                            "ferlux.cfg\": No such file or directory\r\n"
                            "Configuration check failed\r\n");
}

}  // namespace
}  // namespace ferlux::testing
