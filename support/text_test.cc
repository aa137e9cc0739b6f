#include "support/text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace ferlux {
namespace {

TEST(TextTest, TrimBlanksTakesEveryControlByteAsBlank) {
  EXPECT_EQ(TrimBlanks(" \t lan0\r\n"), "lan0");
  EXPECT_EQ(TrimBlanks(std::string_view("\0x\x1f", 3)), "x");
  EXPECT_EQ(TrimBlanks(" a b "), "a b");
  EXPECT_EQ(TrimBlanks("  "), "");
}

TEST(TextTest, CaseChangesAsciiLettersOnly) {
  EXPECT_EQ(UpperCased("Rule calc_1 \xe9z"), "RULE CALC_1 \xe9Z");
  EXPECT_EQ(LowerCased("LAN0 \xc9Z"), "lan0 \xc9z");
}

TEST(TextTest, Ipv4TextIsDottedDecimalOfNetworkOrder) {
  EXPECT_EQ(Ipv4Text(inet_addr("192.168.1.10")), "192.168.1.10");
  EXPECT_EQ(Ipv4Text(0), "0.0.0.0");
  EXPECT_EQ(Ipv4Text(0xFFFFFFFF), "255.255.255.255");
  std::string line = "from ";
  AppendIpv4Text(line, inet_addr("10.0.0.1"));
  EXPECT_EQ(line, "from 10.0.0.1");
  in6_addr v6{};
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:0:0::1", &v6), 1);
  line = "to ";
  AppendAddressText(line, AF_INET6, &v6);
  EXPECT_EQ(line, "to 2001:db8::1");
}

}  // namespace
}  // namespace ferlux
