// The problem report against the loopback stub server: the form the server
// decodes is the report text (every value percent-encoded), the public
// address reaches the report, an HTTP 500 shows the failure alert and leaves
// Send enabled, and the daemon's request is sent off the main thread and
// only with a valid address.
#include "monitor/core/report/ErrorReport.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "tests/monitor/core/TestMonitorServices.h"
#include "tests/monitor/core/WebHarness.h"

namespace tarsel::monitor {
namespace {

// Presenter that records calls in plain fields instead of drawing, so a test reads the outcome
// from visible, sendEnabled, progress and alerts. Alerts pile up in order, so a test that sends
// several times must clear the list between sends.
struct Dialog : ErrorReportPresenter {
  bool visible = false, sendEnabled = true, progress = false;
  std::vector<std::string> alerts;
  std::string account, subject;
  bool isDialogVisible() const override { return visible; }
  void openDialog(const std::string&, const std::string& a, const std::string& s) override {
    visible = true;
    account = a;
    subject = s;
  }
  void closeDialog() override { visible = false; }
  void setSendEnabled(bool e) override { sendEnabled = e; }
  void setProgressVisible(bool v) override { progress = v; }
  void alert(const std::string& m) override { alerts.push_back(m); }
};

// The constructor lays out the files that the report reads, and make() then builds the report over
// them. Member order matters here: report_ is declared last and so is destroyed first, while the
// dialog, proxy and browser it was given by address still exist. For the same reason opened_
// stands before browser_, which is constructed from it.
class ErrorReportTest : public test::WebHarness {
 protected:
  ErrorReportTest() {
    // The monitor's own trace is a section of the report and is written while
    // it is sent: a folder in its place keeps that section empty and fixed.
    std::filesystem::create_directories(root_.at(kMonitorTrace));
    // The second line holds "&" and "=", the characters that separate fields and values in a form
    // body. Sent unencoded, the line would be split there and the decoded text would fall short of
    // the report.
    root_.writeFile("var/lib/tarsel/logs/DaemonTrace.log", "daemon line 1\ndaemon & line = 2\n");
    root_.writeFile("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"13\"\n");
    // The account shown when the dialog opens comes from these last-login details. The refusal
    // test deletes them to show that the dialog then stays closed.
    writePlist("home/alice/.local/share/tarsel/LastUserLoginDetails.plist",
               Value::makeDictionary({{"TarselUsername", Value("alice@example.com")}}));
    std::filesystem::create_directories(root_.at("home/alice/.local/share/tarsel/SessionLogsNew/sync"));
    root_.writeFile("home/alice/.local/share/tarsel/SessionLogsNew/TSSyncTrace.log", "sync trace\n");
  }
  // Starts the stub server before the report exists. report_ owns the object, so the returned
  // reference holds until the next make() or the end of the test.
  ErrorReport& make() {
    stub();
    ErrorReport::Services services;
    services.loop = &loop_;
    services.homeFolder = home();
    services.presenter = &dialog_;
    services.proxy = &proxy_;
    services.browser = &browser_;
    report_ = std::make_unique<ErrorReport>(services);
    return *report_;
  }
  ReportFields fields() const {
    ReportFields f;
    f.account = "alice@example.com";
    f.email = "alice+logs@example.com";
    f.phone = "+49 30 1234";
    f.ticket = "12345";
    // Each special character checks the encoding: a form decoder turns a bare "+" into a space and
    // "%20" into a space as well, so both survive only if "+" and "%" are themselves encoded. The
    // "+" in the e-mail address above is there for the same reason.
    f.message = "Backups stop at 50% & restart; a=b?\nSecond line with %20 and +.";
    return f;
  }
  Dialog dialog_;
  test::FixedProxyCheck proxy_{true};
  std::vector<std::string> opened_;
  test::RecordingOpener browser_{opened_};
  std::unique_ptr<ErrorReport> report_;
};

// Follows one dialog report from opening to the closing alert, then compares what the server
// decoded with a text built afresh by reportText. That comparison holds only while the files under
// the root stay the same between the send and the second build.
TEST_F(ErrorReportTest, TheServerDecodesExactlyTheReportText) {
  auto& report = make();
  report.showErrorReport();
  EXPECT_TRUE(dialog_.visible);
  EXPECT_EQ(dialog_.account, "alice@example.com");
  report.sendErrorReport(fields());
  // Checked before the loop runs: Send is already off and the progress shown when sendErrorReport
  // returns. After runUntil it would be too late, because success hides the progress and closes
  // the dialog.
  EXPECT_FALSE(dialog_.sendEnabled);
  EXPECT_TRUE(dialog_.progress);
  ASSERT_TRUE(runUntil([&] { return !dialog_.alerts.empty(); }));
  EXPECT_EQ(dialog_.alerts, std::vector<std::string>{MVLocalizedString("Report sent successfully")});
  EXPECT_FALSE(dialog_.visible);
  EXPECT_FALSE(dialog_.progress);

  EXPECT_EQ(requestsTo("/tarsel/app/getRemoteIP").size(), 1u);
  const auto posts = requestsTo("/cgi-bin/Notify_unicode");
  // Must be an ASSERT, since the next line indexes posts[0].
  ASSERT_EQ(posts.size(), 1u);
  const Value& form = *posts[0].get("form");
  // Takes the same inputs as the send: the same fields, false for the dialog's form of the text,
  // and the public address that the stub hands out.
  const std::string expected = report.reportText(fields(), false, "198.51.100.20");
  EXPECT_EQ(form.stringFor("CONTENT"), expected);
  EXPECT_EQ(form.stringFor("EMAIL"), MVLocalizedString("ErrorReportRecipient"));
  // The ticket number from the fields goes into the subject in brackets. The daemon's request
  // further down carries an empty "tno" and its subject ends without them.
  EXPECT_EQ(form.stringFor("SUBJECT"), MVLocalizedString("ApplicationFullName") + " Mac error report [#12345]");
  EXPECT_EQ(form.stringFor("user_email"), "alice+logs@example.com");
  // Both sides of the comparison above come from reportText, so a section missing from both would
  // go unnoticed. These fixed fragments show that the files and the address really reached the
  // text.
  for (const char* part : {"Gateway IP: 198.51.100.20\n", "User's Operating System: Debian GNU/Linux \n",
                           "OS Version: 13\n", "daemon & line = 2\n", "Backups stop at 50% & restart; a=b?",
                           "sync trace\n", "-------------- Daemon Session Log ----------\n"})
    EXPECT_NE(expected.find(part), std::string::npos) << part;
  // The first run of dashes must be the one that opens the daemon session log. Had the header been
  // absent, both searches would give npos and agree, but the loop above has already proved that it
  // is there.
  EXPECT_EQ(expected.find("-------------- Daemon Session Log"), expected.find("--------------"))
      << "the dialog's report begins its logs with the daemon session log";
}

TEST_F(ErrorReportTest, AFailedUploadShowsTheFailureAlertAndEnablesSendAgain) {
  auto& report = make();
  report.showErrorReport();
  // One 500 answer for each of the three tries that the last check counts, so no try meets an
  // unscripted answer.
  stub().script("POST", "/cgi-bin/Notify_unicode",
                Value::makeArray({Value::makeDictionary({{"status", Value(std::int64_t{500})}}),
                                  Value::makeDictionary({{"status", Value(std::int64_t{500})}}),
                                  Value::makeDictionary({{"status", Value(std::int64_t{500})}})}));
  report.sendErrorReport(fields());
  ASSERT_TRUE(runUntil([&] { return !dialog_.alerts.empty(); }));
  // Three tries fail but the user sees a single alert: the vector must hold exactly this one
  // message.
  EXPECT_EQ(dialog_.alerts, std::vector<std::string>{MVLocalizedString("Report couldn't be sent successfully.Try again")});
  EXPECT_TRUE(dialog_.sendEnabled);
  EXPECT_TRUE(dialog_.visible) << "the dialog stays open with its contents";
  EXPECT_EQ(requestsTo("/cgi-bin/Notify_unicode").size(), 3u) << "the first try and two more";
}

// Each case breaks one rule and satisfies the other, so the alert tells which check refused. The
// alerts are read straight after the call without running the loop, so a refusal has to be given
// inside sendErrorReport. The last case shows that a message of spaces, tabs and line ends counts
// as empty.
TEST_F(ErrorReportTest, TheDialogRefusesMissingAddressesAndEmptyMessages) {
  auto& report = make();
  struct Case {
    const char* email;
    const char* message;
    const char* alert;
  } cases[] = {{"", "text", "Enter an email address "},
               {"alice.example.com", "text", "Provide a valid email address"},
               {"alice@example.com", " \n\t \n", "Enter your feedback/query."}};
  for (const Case& c : cases) {
    dialog_.alerts.clear();
    ReportFields f = fields();
    f.email = c.email;
    f.message = c.message;
    report.sendErrorReport(f);
    EXPECT_EQ(dialog_.alerts, std::vector<std::string>{c.alert}) << c.email;
  }
  // Lets any upload that was started by mistake reach the stub first. Without the wait the empty
  // check could pass simply because it came too early.
  report.waitForBackgroundWork();
  EXPECT_TRUE(requestsTo("/cgi-bin/Notify_unicode").empty());

  // Without the last-login details the dialog does not open.
  std::filesystem::remove(lastLoginPath());
  dialog_.alerts.clear();
  // This test has not opened the dialog before, so visible is still false from the start and the
  // check below proves that this call did not open it either.
  report.showErrorReport();
  EXPECT_FALSE(dialog_.visible);
  EXPECT_EQ(dialog_.alerts.size(), 1u);
}

// Sends two requests through the daemon's entry: one with a malformed address, which is dropped
// without a post or an alert, and one with a valid address, which is posted once.
TEST_F(ErrorReportTest, TheDaemonsRequestIsSentOffTheMainThreadAndOnlyWithAValidAddress) {
  auto& report = make();
  report.sendErrorReportServer(Value::makeDictionary({{"email", Value("not-an-address")},
                                                      {"userName", Value("alice@example.com")},
                                                      {"msg", Value("from the console")}}));
  report.waitForBackgroundWork();
  EXPECT_TRUE(requestsTo("/cgi-bin/Notify_unicode").empty());
  EXPECT_TRUE(dialog_.alerts.empty());

  report.sendErrorReportServer(Value::makeDictionary({{"email", Value("ops@example.com")},
                                                      {"userName", Value("alice@example.com")},
                                                      {"cno", Value("555")},
                                                      {"tno", Value("")},
                                                      {"msg", Value("from the console")}}));
  // The main loop is not run: the request goes out on its own thread.
  report.waitForBackgroundWork();
  const auto posts = requestsTo("/cgi-bin/Notify_unicode");
  ASSERT_EQ(posts.size(), 1u);
  const Value& form = *posts[0].get("form");
  EXPECT_EQ(form.stringFor("SUBJECT"), MVLocalizedString("ApplicationFullName") + " Mac error report");
  const std::string content = form.stringFor("CONTENT");
  // This form has no public address: the line is missing from the text, and the check below shows
  // that the stub was not even asked for it.
  EXPECT_EQ(content.find("Gateway IP"), std::string::npos);
  // The order differs from the dialog's report, which opens its logs with the daemon session log.
  EXPECT_LT(content.find("-------------- Enumeration Trace Log"), content.find("-------------- Daemon Session Log"));
  EXPECT_TRUE(requestsTo("/tarsel/app/getRemoteIP").empty());
  EXPECT_TRUE(dialog_.alerts.empty()) << "the outcome is shown to no one";
}

// The account's file-sync lines were left out of the report, the subject the
// user typed was dropped, and the dialog's help page had no way to open.
TEST_F(ErrorReportTest, SyncLinesTheUsersSubjectAndTheHelpPage) {
  auto& report = make();
  const std::string support = "home/alice/.local/share/tarsel/";
  EXPECT_EQ(report.reportText(fields(), false, "").find("Sync user's"), std::string::npos) << "sync is off";
  // Sync is switched on per account, by an entry under the account name. The check above ran
  // before this file existed and so saw sync as off.
  writePlist(support + "SyncState.plist", Value::makeDictionary({{"alice@example.com", Value(true)}}));
  writePlist(support + "alice@example.com/SyncDetails.plist",
             Value::makeDictionary({{"USEDQUOTASIZE", Value("2048")}}));
  // Written without a line end, and the report adds none, so "index 7" runs straight into the next
  // label.
  root_.writeFile(support + "alice@example.com/SyncIndex.txt", "index 7");
  const std::string dialogText = report.reportText(fields(), false, "");
  EXPECT_NE(dialogText.find("Sync user's Used Space: "), std::string::npos);
  EXPECT_NE(dialogText.find("Sync index: index 7User's e-mail address"), std::string::npos)
      << "no line end after the index";
  // With true as the second argument the line carries the value from USEDQUOTASIZE and its unit.
  // For the dialog's form only the label is checked above.
  EXPECT_NE(report.reportText(fields(), true, "").find("Sync user's Used Space: 2048 MB\n"), std::string::npos);

  ReportFields f = fields();
  // A subject equal to the one the dialog opens with counts as not typed by the user and adds no
  // line. Only a changed one is quoted, as the next case shows.
  f.subject = ErrorReport::dialogSubject();
  EXPECT_EQ(report.reportText(f, false, "").find("User's subject"), std::string::npos) << "the subject as opened";
  f.subject = "Restores hang at 99 %";
  EXPECT_NE(report.reportText(f, false, "").find("User's subject: Restores hang at 99 %\n"), std::string::npos);

  report.onlineHelp();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_NE(opened_[0].find("/help/Mac/send_error_report.htm"), std::string::npos) << opened_[0];
}

// The file holds 6688 + 13312 = 20000 characters and only the last 13312 may come back. The two
// letters expose an error of one: a character too many would bring in an "a", one too few would
// shorten the run of "b". A missing file gives an empty text rather than a failure.
TEST(ErrorReportLogs, ALongLogContributesItsLast13312Characters) {
  tarsel::test::TempRoot root;
  const std::string text = std::string(6688, 'a') + std::string(13312, 'b');
  root.writeFile("long.log", text);
  EXPECT_EQ(MVLogger::getUTT8StringFromFile(root.at("long.log")), std::string(13312, 'b'));
  EXPECT_EQ(MVLogger::getUTT8StringFromFile(root.at("missing.log")), "");
}

}  // namespace
}  // namespace tarsel::monitor
