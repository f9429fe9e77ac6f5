/*
 * Checks how the proxy settings in a plist become the engine's --proxy option, the credentials and
 * the route for web requests. The fixture tests write a small plist into a temporary directory,
 * let ProxyController read it back and compare the result, with a string reversal as the
 * unscrambler. The later tests put one table of hosts and ports through both isUsableProxy and
 * webProxySettings, then read the shared pane fixture with MervoExtension's decryption.
 * ProxyEnable picks the mode: 0 is off, 1 gives Manual and 2 gives System.
 */
#include "foundation/proxy/ProxyController.h"

#include <gtest/gtest.h>

#include "foundation/values/Plist.h"
#include "foundation/utils/MervoExtension.h"
#include "tests/support/PreferenceFixtures.h"
#include "tests/support/TempRoot.h"

namespace tarsel::daemon {
namespace {

// Stands in for the stored-string scramble: the stored text is the password reversed.
std::string unscramble(const std::string& stored) { return std::string(stored.rbegin(), stored.rend()); }

class ProxyControllerTest : public ::testing::Test {
 protected:
  // Wraps the given keys in a plist and returns its path. The file name is fixed, so each call
  // within a test replaces the file of the call before; read one result before asking for the
  // next.
  std::string settings(const std::string& xmlDict) {
    const std::string path = root.at("ProxySetting.plist");
    root.writeFile("ProxySetting.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + xmlDict +
                       "</dict></plist>\n");
    return path;
  }
  // Builds a new controller for each call, so nothing loaded for one table row can carry over into
  // the next.
  std::string argumentFor(const std::string& xmlDict) {
    ProxyController c(unscramble);
    c.initWithProxyDetailsFilePath(settings(xmlDict));
    return c.proxyArgument();
  }
  test::TempRoot root;
};

// The option has the form --proxy=user:password@host:port. Without authentication the user and
// password are empty but their separators stay, which gives :@proxy.lan:3128. Without a usable
// proxy the option is a bare --proxy=.
TEST_F(ProxyControllerTest, EngineProxyOption) {
  const std::string server = "<key>ProxyAddress</key><string>proxy.lan</string><key>ProxyPort</key><string>3128</string>";
  const std::string credentials =
      "<key>ProxyUserName</key><string>bob</string><key>ProxyPassword</key><string>terces</string>";
  struct Case {
    const char* what;
    std::string dict;
    const char* option;
  } cases[] = {
      {"entered proxy without authentication", "<key>ProxyEnable</key><integer>1</integer>" + server +
           "<key>ProxyAuthEnable</key><integer>0</integer>", "--proxy=:@proxy.lan:3128"},
      {"system proxy with authentication, password unscrambled", "<key>ProxyEnable</key><integer>2</integer>" +
           server + "<key>ProxyAuthEnable</key><integer>1</integer>" + credentials,
       "--proxy=bob:secret@proxy.lan:3128"},
      {"proxy off, details still in the file", "<key>ProxyEnable</key><integer>0</integer>" + server +
           "<key>ProxyAuthEnable</key><integer>1</integer>" + credentials, "--proxy="},
      {"enable flag written as text", "<key>ProxyEnable</key><string>1</string>" + server, "--proxy=:@proxy.lan:3128"},
      {"enabled without a port", "<key>ProxyEnable</key><integer>1</integer><key>ProxyAddress</key><string>p</string>",
       "--proxy="},
      {"empty file", "", "--proxy="},
  };
  for (const auto& c : cases) EXPECT_EQ(argumentFor(c.dict), c.option) << c.what;
}

TEST_F(ProxyControllerTest, MissingFileMeansNoProxy) {
  ProxyController c(unscramble);
  c.initWithProxyDetailsFilePath(root.at("nothing-here.plist"));
  EXPECT_EQ(c.proxyArgument(), "--proxy=");
  EXPECT_FALSE(c.ProxySetting().has_value());
}

// Credentials depend on both flags and on a stored password. No row has an address or a port, so
// the route plays no part here, and the last row has no user name yet still yields credentials.
TEST_F(ProxyControllerTest, CredentialRuleOfWebRequests) {
  struct Case {
    const char* what;
    std::string dict;
    bool applies;
  } cases[] = {
      {"enabled with authentication and password",
       "<key>ProxyEnable</key><integer>1</integer><key>ProxyAuthEnable</key><integer>1</integer>"
       "<key>ProxyUserName</key><string>bob</string><key>ProxyPassword</key><string>terces</string>",
       true},
      {"authentication on but no password",
       "<key>ProxyEnable</key><integer>1</integer><key>ProxyAuthEnable</key><integer>1</integer>", false},
      {"proxy off", "<key>ProxyEnable</key><integer>0</integer><key>ProxyAuthEnable</key><integer>1</integer>"
                    "<key>ProxyPassword</key><string>x</string>",
       false},
      {"flags as text", "<key>ProxyEnable</key><string>2</string><key>ProxyAuthEnable</key><string>1</string>"
                        "<key>ProxyPassword</key><string>terces</string>",
       true},
  };
  for (const auto& c : cases) {
    auto creds = ProxyController::credentialsFromFile(settings(c.dict), unscramble);
    EXPECT_EQ(creds.has_value(), c.applies) << c.what;
    if (creds) {
      EXPECT_EQ(creds->password, "secret") << c.what;
    }
  }
}

TEST_F(ProxyControllerTest, SettingsForWebRequests) {
  // The port is stored as an integer here but must come out as the string 3128.
  auto p = ProxyController::webProxySettingsFromFile(
      settings("<key>ProxyEnable</key><integer>2</integer><key>ProxyAddress</key><string>proxy.lan</string>"
               "<key>ProxyPort</key><integer>3128</integer><key>ProxyAuthEnable</key><integer>1</integer>"
               "<key>ProxyUserName</key><string>bob</string><key>ProxyPassword</key><string>terces</string>"),
      unscramble);
  EXPECT_EQ(p.type, ProxySettings::Type::System);
  EXPECT_EQ(p.host, "proxy.lan");
  EXPECT_EQ(p.port, "3128");
  EXPECT_EQ(p.userName, std::optional<std::string>("bob"));
  EXPECT_EQ(p.password, std::optional<std::string>("secret"));
  // ProxyAuthEnable is absent, so the stored user name must not count as credentials, while the
  // route still holds.
  auto noAuth = ProxyController::webProxySettingsFromFile(
      settings("<key>ProxyEnable</key><integer>1</integer><key>ProxyAddress</key><string>p</string>"
               "<key>ProxyPort</key><string>8080</string><key>ProxyUserName</key><string>bob</string>"),
      unscramble);
  EXPECT_TRUE(noAuth.hasRoute());
  EXPECT_FALSE(noAuth.hasCredentials());
  // none.plist was never written: a missing file gives disabled settings, not an error.
  EXPECT_FALSE(ProxyController::webProxySettingsFromFile(root.at("none.plist"), unscramble).isEnabled());
}

}  // namespace
}  // namespace tarsel::daemon

namespace tarsel::daemon {
namespace {

// The proxy settings are written by the monitors and read by root: a proxy is
// taken only with a host name and a port of 1..65535.
TEST(ProxyAcceptance, OnlyAHostNameAndAPortInRange) {
  struct Case {
    const char* host;
    const char* port;
    bool usable;
  };
  // A port needs plain digits and a value in range, so 1 and 65535 pass while 0 and 65536 fail;
  // 003128 is refused for its leading zeros although its value would fit. A host with a space,
  // newline, slash, colon or @ is refused; the colon and the @ also separate the parts of the
  // --proxy option.
  const Case cases[] = {
      {"proxy.lan", "3128", true},  {"10.0.0.8", "1", true},         {"proxy.lan", "65535", true},
      {"proxy.lan", "0", false},    {"proxy.lan", "65536", false},   {"proxy.lan", "-1", false},
      {"proxy.lan", "31a8", false}, {"proxy.lan", "", false},        {"", "3128", false},
      {"a b", "3128", false},       {"u:p@host", "3128", false},     {"host/x", "3128", false},
      {"host\n", "3128", false},    {"proxy.lan", "003128", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyController::isUsableProxy(c.host, c.port), c.usable) << c.host << ":" << c.port;
    // The same row goes through the settings reader, so the two must agree. The dictionary holds
    // no password, hence the null unscrambler.
    Value settings = Value::makeDictionary(
        {{"ProxyEnable", Value(1)}, {"ProxyAddress", Value(c.host)}, {"ProxyPort", Value(c.port)}});
    EXPECT_EQ(ProxyController::webProxySettings(settings, nullptr).isEnabled(), c.usable) << c.host << ":" << c.port;
  }
}

// The file exactly as the monitor's proxy window writes it (its test writes
// the same fixture): the daemon's readers take the proxy and unscramble the
// password.
TEST(ProxyAcceptance, TheDaemonTakesThePanesProxy) {
  test::TempRoot root;
  root.writeFile("shared/Proxy-setting.plist", test::kPaneProxySettings);
  const std::string path = root.at("shared/Proxy-setting.plist");
  // This lambda hides the reversing function of the same name above, so the fixture's password
  // goes through MervoExtension instead.
  auto unscramble = [](const std::string& s) { return MervoExtension::decryptedString(s); };
  const ProxySettings web = ProxyController::webProxySettingsFromFile(path, unscramble);
  EXPECT_EQ(web.type, ProxySettings::Type::Manual);
  EXPECT_EQ(web.host, test::kPaneProxyAddress);
  EXPECT_EQ(web.port, test::kPaneProxyPort);
  EXPECT_EQ(web.userName, test::kPaneProxyUser);
  EXPECT_EQ(web.password, test::kPaneProxyPassword);
  ProxyController engine(unscramble);
  engine.initWithProxyDetailsFilePath(path);
  // The ampersand in the password reaches the option as it is, neither escaped nor quoted.
  EXPECT_EQ(engine.proxyArgument(), "--proxy=proxyuser:s3cr&t@proxy.example.net:3128");
}

}  // namespace
}  // namespace tarsel::daemon
