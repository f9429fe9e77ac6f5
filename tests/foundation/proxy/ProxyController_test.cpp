#include "foundation/proxy/ProxyController.h"

#include <gtest/gtest.h>

#include "foundation/values/Plist.h"
#include "tests/support/TempRoot.h"

namespace tarsel::daemon {
namespace {

// Stands in for the stored-string scramble: the stored text is the password reversed.
std::string unscramble(const std::string& stored) { return std::string(stored.rbegin(), stored.rend()); }

class ProxyControllerTest : public ::testing::Test {
 protected:
  std::string settings(const std::string& xmlDict) {
    const std::string path = root.at("ProxySetting.plist");
    root.writeFile("ProxySetting.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + xmlDict +
                       "</dict></plist>\n");
    return path;
  }
  std::string argumentFor(const std::string& xmlDict) {
    ProxyController c(unscramble);
    c.initWithProxyDetailsFilePath(settings(xmlDict));
    return c.proxyArgument();
  }
  test::TempRoot root;
};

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
    if (creds) EXPECT_EQ(creds->password, "secret") << c.what;
  }
}

TEST_F(ProxyControllerTest, SettingsForWebRequests) {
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
  auto noAuth = ProxyController::webProxySettingsFromFile(
      settings("<key>ProxyEnable</key><integer>1</integer><key>ProxyAddress</key><string>p</string>"
               "<key>ProxyPort</key><string>8080</string><key>ProxyUserName</key><string>bob</string>"),
      unscramble);
  EXPECT_TRUE(noAuth.hasRoute());
  EXPECT_FALSE(noAuth.hasCredentials());
  EXPECT_FALSE(ProxyController::webProxySettingsFromFile(root.at("none.plist"), unscramble).isEnabled());
}

}  // namespace
}  // namespace tarsel::daemon
