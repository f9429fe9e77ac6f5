// The proxy section over real files: the blank-field checks leave the
// settings file as it was and say why on the message line; "no proxy" writes
// two members; a saved password comes back unscrambled and is stored
// scrambled; the system proxy comes from the environment, HTTPS first; the
// monitor's engine runs take only a proxy entered by hand.
#include "monitor/core/preferences/ProxyController.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/proxy/ProxyController.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "tests/monitor/core/preferences/PreferencesFixture.h"
#include "tests/support/PreferenceFixtures.h"

namespace tarsel::monitor {
namespace {

using test::kProxy;

struct ProxyWorld : test::PreferencesWorld {
  std::map<std::string, std::string> env;
  std::vector<std::string> alerts;
  int closed = 0;
  std::unique_ptr<ProxyController> make() {
    auto p = std::make_unique<ProxyController>(services());
    // The map is searched at call time, so a test may fill env after make(). A name that is not in
    // the map reads as unset, which is different from set but empty.
    p->environment = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    p->alert = [this](const std::string& m) { alerts.push_back(m); };
    p->closeWindow = [this] { ++closed; };
    return p;
  }
};

// Compared as text after the failed save, so even a rewrite of the same values in another layout
// would count as a change.
constexpr const char* kBefore =
    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProxyEnable</key><integer>0</integer>"
    "<key>ProxyAuthEnable</key><integer>0</integer></dict></plist>";

TEST(ProxyController, ABlankFieldLeavesTheFileAndSaysWhich) {
  // A case leaves one required field blank. The first two also have no user name or password,
  // which draws no complaint because auth is off; with auth on, those fields are required as well.
  struct Case {
    const char* name;
    std::string address, port, user, password;
    bool auth;
    std::string message;
    ProxyController::Field focus;
  };
  const Case cases[] = {
      {"server", "", "3128", "", "", false, "Server field cannot be blank", ProxyController::Field::Server},
      {"port", "proxy", "", "", "", false, "Port field cannot be blank", ProxyController::Field::Port},
      {"user", "proxy", "3128", "", "pw", true, "User name field cannot be blank", ProxyController::Field::UserName},
      {"password", "proxy", "3128", "u", "", true, "Password field cannot be blank",
       ProxyController::Field::Password},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world per case, so no file, message or close count carries over to the next.
    ProxyWorld w;
    w.root.writeFile(kProxy, kBefore);
    auto proxy = w.make();
    proxy->awakeFromNib();
    // The selection is 0 for no proxy, 1 for one entered by hand and 2 for the system proxy. It is
    // set before the fields are filled, since choosing 0 clears and disables them.
    proxy->EnableProxy(1);
    proxy->EnableProxyAuth(c.auth);
    proxy->setAddress(c.address);
    proxy->setPort(c.port);
    proxy->setUserName(c.user);
    proxy->setPassword(c.password);
    // The argument is the button that asked for the save. With 111 a successful save closes the
    // window, as the next test shows, so the close count of 0 below proves that the failed check
    // stops that too.
    EXPECT_FALSE(proxy->SaveSetting(111));
    EXPECT_EQ(proxy->controls().message, c.message);
    EXPECT_EQ(proxy->controls().focus, c.focus);
    EXPECT_EQ(w.root.readFile(kProxy), kBefore);
    EXPECT_EQ(w.closed, 0);  // the window stays open
  }
}

TEST(ProxyController, NoProxyWritesTwoMembersAndClosesOnOK) {
  ProxyWorld w;
  w.root.writeFile(kProxy, tarsel::test::kPaneProxySettings);
  // Only the file's existence matters to this test, so an empty plist will do.
  w.root.writeFile("var/lib/tarsel/WhitelistedProxySettings.plist", "<plist/>");
  auto proxy = w.make();
  proxy->awakeFromNib();
  // Confirms that the stored proxy was loaded; otherwise the empty address below could simply mean
  // that nothing had been read.
  EXPECT_EQ(proxy->controls().selection, 1);
  proxy->EnableProxy(0);
  // Choosing no proxy clears the controls at once, before anything is saved.
  EXPECT_TRUE(proxy->controls().address.empty());
  EXPECT_FALSE(proxy->controls().addressEnabled);
  EXPECT_TRUE(proxy->SaveSetting(111));
  const Value stored = w.plist(kProxy);
  // Comparing the whole dictionary shows that address, port, user name and password are gone from
  // the file. The auth switch keeps its 1 even though no proxy is in use.
  EXPECT_EQ(stored, Value::makeDictionary({{"ProxyEnable", Value(0)}, {"ProxyAuthEnable", Value(1)}}));
  EXPECT_EQ(w.closed, 1);
  // The record of validated proxies goes with the proxy (here the test's
  // user may remove it; on a machine root's folder refuses and it is traced).
  EXPECT_FALSE(w.root.exists("var/lib/tarsel/WhitelistedProxySettings.plist"));
}

TEST(ProxyController, APasswordRoundTripsScrambledAndTheDaemonTakesTheProxy) {
  ProxyWorld w;
  {
    // This controller lives only inside the block, so what the second one shows can only have come
    // from the file.
    auto proxy = w.make();
    proxy->awakeFromNib();
    proxy->EnableProxy(1);
    proxy->EnableProxyAuth(true);
    proxy->setAddress(tarsel::test::kPaneProxyAddress);
    proxy->setPort(tarsel::test::kPaneProxyPort);
    proxy->setUserName(tarsel::test::kPaneProxyUser);
    proxy->setPassword(tarsel::test::kPaneProxyPassword);
    EXPECT_TRUE(proxy->SaveSetting(std::nullopt));
    EXPECT_EQ(w.closed, 0);  // no OK button: the window was closing anyway
  }
  // The stored password is part of this comparison with a fixed fixture, so scrambling must give
  // the same text for the same password each time.
  EXPECT_EQ(w.plist(kProxy), *parsePlist(tarsel::test::kPaneProxySettings));
  EXPECT_EQ(w.root.readFile(kProxy).find(tarsel::test::kPaneProxyPassword), std::string::npos);

  auto again = w.make();  // the window opened anew
  again->awakeFromNib();
  EXPECT_EQ(again->controls().password, tarsel::test::kPaneProxyPassword);
  EXPECT_EQ(again->controls().userName, tarsel::test::kPaneProxyUser);
  EXPECT_TRUE(again->controls().auth && again->controls().passwordEnabled);

  // Reads the pane's file through the daemon's own class, with the decryption passed in as a
  // function. A change to member names or scrambling on one side alone fails here.
  const auto web = daemon::ProxyController::webProxySettingsFromFile(
      w.root.at("var/lib/tarsel/shared/Proxy-setting.plist"),
      [](const std::string& s) { return MervoExtension::decryptedString(s); });
  EXPECT_EQ(web.host, tarsel::test::kPaneProxyAddress);
  EXPECT_EQ(web.port, tarsel::test::kPaneProxyPort);
  EXPECT_EQ(web.password, tarsel::test::kPaneProxyPassword);

  // Loads the saved file for the monitor's own engine runs, a separate step from filling the
  // window's controls.
  again->initWithProxyDetailsFilePath(w.root.at(kProxy));
  // The argument is built as user:password@host:port. The password is unscrambled, and its "&" is
  // passed on as it is, without percent encoding.
  EXPECT_EQ(again->proxyArgument(), "--proxy=proxyuser:s3cr&t@proxy.example.net:3128");
}

TEST(ProxyController, SystemProxyFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string host, port;
  };
  // The first address loses its scheme and trailing slash. The second has an upper-case variable
  // name and a bracketed IPv6 host: "u:p@" and the brackets are stripped, and the port is the 3129
  // after the bracket, not a part of the address.
  const Case cases[] = {
      {"http only", {{"http_proxy", "http://web.proxy:8080/"}}, "web.proxy", "8080"},
      {"https wins", {{"http_proxy", "http://web.proxy:8080"}, {"HTTPS_PROXY", "https://u:p@[2001:db8::1]:3129"}},
       "2001:db8::1", "3129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyWorld w;
    w.env = c.env;
    auto proxy = w.make();
    proxy->awakeFromNib();
    proxy->EnableProxy(2);
    EXPECT_EQ(proxy->controls().address, c.host);
    EXPECT_EQ(proxy->controls().port, c.port);
    // A system proxy only fills the fields in; they stay editable, and a login can still be
    // switched on.
    EXPECT_TRUE(proxy->controls().addressEnabled && proxy->controls().authEnabled);
    EXPECT_TRUE(proxy->SaveSetting(111));
    // The choice is stored as 2, not turned into a proxy entered by hand.
    EXPECT_EQ(w.plist(kProxy).integerFor("ProxyEnable"), 2);
    // The monitor's own engine runs take no system proxy.
    proxy->initWithProxyDetailsFilePath(w.root.at(kProxy));
    // The argument is still given, with an empty value, instead of being left out.
    EXPECT_EQ(proxy->proxyArgument(), "--proxy=");
    EXPECT_TRUE(w.alerts.empty());
  }
}

TEST(ProxyController, NoSystemProxyAlertsAndReturnsToNoProxy) {
  ProxyWorld w;
  // Starting from a stored proxy makes the fall back to none visible in the file.
  w.root.writeFile(kProxy, tarsel::test::kPaneProxySettings);
  auto proxy = w.make();
  proxy->awakeFromNib();
  // The environment map is empty, so there is no system proxy to find. The alert comes during this
  // call, while the selection is checked only after the loop has run.
  proxy->EnableProxy(2);
  EXPECT_EQ(w.alerts, std::vector<std::string>{"Internet proxy settings are currently disabled."});
  w.loop.runPending();  // the next turn of the loop
  EXPECT_EQ(proxy->controls().selection, 0);
  // The test never calls SaveSetting, so the fallback writes the file itself. Unlike saving no
  // proxy by hand, it also sets the auth switch to 0.
  EXPECT_EQ(w.plist(kProxy), Value::makeDictionary({{"ProxyEnable", Value(0)}, {"ProxyAuthEnable", Value(0)}}));
  // The selection is recorded a second time in the user's own settings, here as the string "0" and
  // not as an integer.
  EXPECT_EQ(w.plist("home/alice/.config/tarsel/ProxySelection.plist").stringFor("ProxyEnable"), "0");
}

}  // namespace
}  // namespace tarsel::monitor
