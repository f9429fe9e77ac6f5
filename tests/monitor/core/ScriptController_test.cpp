// The file-sync program's web requests: folder browsing and sharing trade the
// credentials for a token at the stub's token service and open the web
// console's automatic-login page.
#include "monitor/core/ScriptController.h"

#include "tests/monitor/core/TestMonitorServices.h"
#include "tests/monitor/core/WebHarness.h"

namespace tarsel::monitor::test {
namespace {

// Runs the browse and share requests against the stub's token service and checks both the form
// that was posted and the page that was then opened. Each request first trades the credentials for
// a token, and the address handed to the browser is built from that token. The proxy check is
// injected as one that passes or one that fails, which shows which requests depend on it.
class ScriptControllerTest : public WebHarness {
 protected:
  RecordingOpener browser_{opened_};
  FixedProxyCheck proxyOk_{true};
  FixedProxyCheck proxyFails_{false};
};

TEST_F(ScriptControllerTest, RequestsCarryTheirOperationAndEscapedValues) {
  struct Case {
    const char* name;
    std::function<void(ScriptController&)> call;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case cases[] = {
      {"browse", [](ScriptController& s) { s.webAcess("bob@example.com", "p&w=+%", "/Docs/a b"); },
       {{"op_type", "browseFolder"}, {"folderPaths", "/Docs/a b"}, {"pwd", "p&w=+%"}, {"from", "sync"}}},
      {"share folder", [](ScriptController& s) { s.shareFileOrFolder("bob@example.com", "pw", "/Docs", true); },
       {{"op_type", "share"}, {"folderPaths", "/Docs"}}},
      {"share file", [](ScriptController& s) { s.shareFileOrFolder("bob@example.com", "pw", "/Docs/x&y=1", false); },
       {{"op_type", "share"}, {"filePaths", "/Docs/x&y=1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub's record and the opened pages are cleared for each row, so exactly one token
    // request and one page belong to it.
    stub().reset();
    opened_.clear();
    ScriptController script(browser_, &proxyOk_);
    c.call(script);
    auto sent = requestsTo("/tarsel/desktop/getToken");
    ASSERT_EQ(sent.size(), 1u);
    const Value* form = sent[0].get("form");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->stringFor("uid"), "bob@example.com");
    // The form is compared after the stub has decoded it. A password such as "p&w=+%" comes back
    // whole only if it was escaped when sent.
    for (const auto& [name, value] : c.fields) EXPECT_EQ(form->stringFor(name), value) << name;
    // The stub's token ends in the operation's name, so the address proves that this reply's token
    // was used.
    EXPECT_EQ(opened_, (std::vector<std::string>{site("/tarsel/desktop/Auto?token=tok-" + form->stringFor("op_type"))}));
  }
}

TEST_F(ScriptControllerTest, RefusalOpensNothingAndAFailedProxyStopsOnlyBrowsing) {
  ScriptController refused(browser_, &proxyOk_);
  refused.webAcess("bob@example.com", "", "/Docs");  // the stub refuses without a password
  EXPECT_TRUE(opened_.empty());

  stub().reset();
  ScriptController badProxy(browser_, &proxyFails_);
  badProxy.webAcess("bob@example.com", "pw", "/Docs");
  EXPECT_TRUE(requestsTo("/tarsel/desktop/getToken").empty());
  EXPECT_NE(root_.readFile(kMonitorTrace).find("Proxy Failure:webAcess for user failed"),
            std::string::npos);
  badProxy.shareFileOrFolder("bob@example.com", "pw", "/Docs", true);
  // With the same failing proxy check, sharing still sends its token request.
  EXPECT_EQ(requestsTo("/tarsel/desktop/getToken").size(), 1u);
}

}  // namespace
}  // namespace tarsel::monitor::test
