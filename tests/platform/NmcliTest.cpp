// The NetworkManager client runner, its terse-output reader and the primary
// connection's kind, against a fake client.
#include <gtest/gtest.h>

#include "platform/NetState.h"
#include "platform/Nmcli.h"
#include "support/FakeNmcli.h"

namespace {

using platform::ParseNmcliTerse;
using Lines = std::vector<std::vector<std::string>>;

TEST(Nmcli, TerseOutputSplitsFieldsAndUndoesEscapes) {
  const struct {
    const char* out;
    Lines lines;
  } cases[] = {
      {"Modem:1-2:gsm\n", {{"Modem", "1-2", "gsm"}}},
      {"a\\:b:c\\\\d:\n", {{"a:b", "c\\d", ""}}},  // an escaped colon is no separator; empty last field kept
      {"one\r\n\n\ntwo", {{"one"}, {"two"}}},      // CRLF, blank lines, no final newline
      {"trailing\\", {{"trailing\\"}}},            // a lone backslash at the end stays
      {"", {}},
  };
  // Each case pairs raw terse output with the rows and fields expected after escape handling.
  for (const auto& c : cases) EXPECT_EQ(ParseNmcliTerse(c.out), c.lines) << c.out;
}

TEST(Nmcli, RunsTheClientWithAnArgumentVectorAndCollectsItsAnswer) {
  testsupport::TFakeNmcli fake;
  // The argument carries quotes, a semicolon, a command substitution and a wildcard; the fake
  // recording it unchanged shows it was passed as one argument without a shell.
  const std::string tricky = "name with 'quotes' ; $(echo no shell) *";
  const platform::TNmcliResult result = platform::RunNmcli({"connection", "up", "uuid", tricky});
  ASSERT_TRUE(result.Started);
  // The exit code and answer text are what the fake client gives for an unknown connection.
  EXPECT_EQ(result.ExitCode, 10);
  EXPECT_EQ(platform::NmcliAnswerText(result), "unknown connection '" + tricky + "'.");
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0], (std::vector<std::string>{"connection", "up", "uuid", tricky}));
}

TEST(Nmcli, AMissingClientIsReportedAsNotStarted) {
  // Pointing the client at a path that does not exist makes the run fail to start, and the
  // connection queries then give empty or false.
  setenv("QUARRION_NMCLI", "/nonexistent/nmcli", 1);
  const platform::TNmcliResult result = platform::RunNmcli({"general"});
  EXPECT_FALSE(result.Started);
  EXPECT_EQ(platform::PrimaryConnectionType(), "");
  EXPECT_FALSE(platform::InternetModemConnection());
  // Unset so later tests find the default client again.
  unsetenv("QUARRION_NMCLI");
}

TEST(NetState, PrimaryConnectionIsTheActiveOneWithTheDefaultRoute) {
  testsupport::TFakeNmcli fake;
  fake.Write("profiles.json", R"([{"name":"Wired","uuid":"u-eth","type":"802-3-ethernet","device":"eth0"},
                                  {"name":"Office VPN","uuid":"u-vpn","type":"vpn","device":"eth0"},
                                  {"name":"Stick","uuid":"u-gsm","type":"gsm","device":"ttyUSB0"}])");
  // With no active connection there is no primary kind.
  fake.Write("active.json", "{}");
  EXPECT_EQ(platform::PrimaryConnectionType(), "");
  EXPECT_FALSE(platform::InternetModemConnection());

  fake.Write("active.json", R"({"u-eth":{"state":"activated","default":true}})");
  EXPECT_EQ(platform::PrimaryConnectionType(), "802-3-ethernet");
  EXPECT_FALSE(platform::InternetModemConnection());

  fake.Write("active.json", R"({"u-eth":{"state":"activated","default":false},
                               "u-vpn":{"state":"activated","default":true}})");
  EXPECT_EQ(platform::PrimaryConnectionType(), "vpn");
  // A VPN primary counts as a modem connection, in line with the dial-up kinds below.
  EXPECT_TRUE(platform::InternetModemConnection());

  fake.Write("active.json", R"({"u-gsm":{"state":"activated","default":true}})");
  EXPECT_TRUE(platform::InternetModemConnection());
}

TEST(NetState, DialUpKindsAreTheModemAndVpnOnes) {
  for (const char* kind : {"gsm", "cdma", "pppoe", "adsl", "vpn"})
    EXPECT_TRUE(platform::IsDialUpConnectionType(kind));
  // The check is case-sensitive: GSM in capitals is not a dial-up kind, nor is an empty name.
  for (const char* kind : {"802-3-ethernet", "802-11-wireless", "loopback", "bridge", "", "GSM"})
    EXPECT_FALSE(platform::IsDialUpConnectionType(kind)) << kind;
}

}  // namespace
