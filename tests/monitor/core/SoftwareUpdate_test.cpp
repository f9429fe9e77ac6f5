// The update check against the stub's update service and download site: the
// daily check downloads a newer package to where the daemon's digest check
// looks and asks for a silent install; a remote request downloads anyway and
// starts the launch program; the menu check asks or says it is current.
#include "monitor/core/SoftwareUpdate.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/monitor/core/TestMonitorServices.h"
#include "tests/monitor/core/WebHarness.h"

namespace tarsel::monitor::test {
namespace {

using namespace std::chrono_literals;

class SoftwareUpdateTest : public WebHarness {
 protected:
  SoftwareUpdateTest() {
    // alice's own folder, as the daemon makes it: hers, 0700, under root's parent.
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    std::filesystem::create_directories(root_.at("opt/tarsel/resources"));
    root_.writeFile("opt/tarsel/resources/launchApp", "#!/bin/sh\n");
    ::chmod(root_.at("opt/tarsel/resources/launchApp").c_str(), 0755);
    ::chmod(root_.at("opt/tarsel/resources").c_str(), 0755);
  }
  std::unique_ptr<SoftwareUpdate> updater(const std::string& installed = "1.0.0") {
    stub();
    SoftwareUpdate::Services services;
    services.loop = &loop_;
    services.clock = &clock_;
    services.folder = UserStateFolder::path("alice");
    services.installFolder = root_.at("opt/tarsel/resources");
    services.installedVersion = installed;
    services.proxy = &proxy_;
    services.browser = &opener_;
    services.launcher = &launcher_;
    services.question = &windows_;
    services.surface = &windows_;
    return std::make_unique<SoftwareUpdate>(services);
  }
  // The question, message window and popover, in the order shown.
  class Windows final : public UpdateQuestionService, public StatusSurfaceService {
   public:
    explicit Windows(SoftwareUpdateTest& t) : t_(t) {}
    void askToDownload(const std::string&, const std::string& text) override { t_.shown_.push_back("ask:" + text); }
    void closeQuestion() override { t_.shown_.push_back("close"); }
    bool autoUpdateDisabled() override { return t_.autoUpdateOff_; }
    void setIconState(int) override {}
    void showPopover(const std::string& text) override { t_.shown_.push_back("popover:" + text); }
    void showMessage(const std::string& text) override { t_.shown_.push_back("message:" + text); }

   private:
    SoftwareUpdateTest& t_;
  };
  void replyVersion(const std::string& version) {
    stub().script("GET", "/tarsel/app/getAppVersionAndSetup",
                  Value::makeArray({Value::makeDictionary(
                      {{"status", 200},
                       {"body", R"({"setupname":"TarselSetup.deb","version":")" + version + R"("})"}})}));
  }
  bool finished(SoftwareUpdate& u) {
    return runUntil([&] { return !u.isUpdateRunning() && !u.isDownloading(); });
  }
  // A file of alice's own folder, relative to the root.
  static std::string own(const std::string& name) { return "var/lib/tarsel/user-state/alice/" + name; }
  std::string installType() {
    auto bytes = readWholeFile(root_.at(own("checkfile.plist")));
    if (!bytes) return "(none)";
    auto v = parsePlist(*bytes);
    return v && v->isDictionary() ? v->stringFor("InstallType") : "(unreadable)";
  }
  double nowSeconds() { return std::chrono::duration<double>(clock_.now().time_since_epoch()).count(); }

  VirtualClock clock_{VirtualClock::defaultStart()};
  std::vector<std::vector<std::string>> launched_;
  std::vector<std::string> shown_;
  bool autoUpdateOff_ = false;
  FixedProxyCheck proxy_{true};
  RecordingOpener opener_{opened_};
  RecordingLauncher launcher_{launched_};
  Windows windows_{*this};
};

TEST_F(SoftwareUpdateTest, DailyCheckDownloadsANewerPackageForASilentInstall) {
  auto u = updater();
  u->UpdateAutomatic();
  ASSERT_TRUE(finished(*u));
  // Where the daemon's digest check looks: <alice's folder>/<name>/<setupname>,
  // the bytes whose SHA-256 the update service reports.
  EXPECT_EQ(root_.readFile(own("TarselSetup/TarselSetup.deb")), "stub package\n");
  EXPECT_EQ(installType(), "SilentInstall");
  EXPECT_TRUE(launched_.empty());
  EXPECT_FALSE(u->isRemoteInstall());
  EXPECT_FALSE(u->isForceSilentInstall());
  auto version = requestsTo("/tarsel/app/getAppVersionAndSetup");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].stringFor("query"), "appname=TarselBackup");
  EXPECT_TRUE(version[0].get("secure")->asBool());
  auto download = requestsTo("/downloads/TarselSetup.deb");
  ASSERT_EQ(download.size(), 1u);
  EXPECT_TRUE(download[0].get("secure")->asBool());  // verified HTTPS, never plain HTTP
  EXPECT_NEAR(u->getdate(), nowSeconds() + 86400, 1.0);
}

TEST_F(SoftwareUpdateTest, DailyCheckWithTheCurrentVersionDownloadsNothing) {
  replyVersion("1.0.0");
  auto u = updater("1.0.0");
  u->UpdateAutomatic();
  ASSERT_TRUE(finished(*u));
  EXPECT_TRUE(requestsTo("/downloads/TarselSetup.deb").empty());
  EXPECT_EQ(installType(), "(none)");
  EXPECT_FALSE(u->isForceSilentInstall());
  EXPECT_NEAR(u->getdate(), nowSeconds() + 86400, 1.0);
}

TEST_F(SoftwareUpdateTest, RemoteRequestDownloadsAnywayAndStartsTheLaunchProgram) {
  replyVersion("1.0.0");
  auto u = updater("1.0.0");
  u->remoteInstall();
  u->remoteInstall();  // ignored while the first runs
  ASSERT_TRUE(finished(*u));
  EXPECT_EQ(requestsTo("/tarsel/app/getAppVersionAndSetup").size(), 1u);
  EXPECT_EQ(root_.readFile(own("TarselSetup/TarselSetup.deb")), "stub package\n");
  EXPECT_EQ(installType(), "Default");
  // From the root-owned install folder, never a copy; told where the download lies.
  EXPECT_EQ(launched_, (std::vector<std::vector<std::string>>{{root_.at("opt/tarsel/resources/launchApp"),
                                                               UserStateFolder::path("alice"), "Tarsel Backup"}}));
}

TEST_F(SoftwareUpdateTest, LaunchProgramThatOthersMayChangeIsNotStarted) {
  ::chmod(root_.at("opt/tarsel/resources/launchApp").c_str(), 0777);
  replyVersion("1.0.0");
  auto u = updater("1.0.0");
  u->remoteInstall();
  ASSERT_TRUE(finished(*u));
  EXPECT_EQ(installType(), "Default");
  EXPECT_TRUE(launched_.empty());
}

TEST_F(SoftwareUpdateTest, SetupNamesThatLeaveTheFolderAreNotDownloaded) {
  for (const char* name : {"../evil.deb", "a/b.deb", "..", ""}) {
    SCOPED_TRACE(name);
    stub().reset();
    stub().script("GET", "/tarsel/app/getAppVersionAndSetup",
                  Value::makeArray({Value::makeDictionary(
                      {{"status", 200}, {"body", std::string(R"({"version":"9.9.9","setupname":")") + name + "\"}"}})}));
    auto u = updater();
    u->UpdateAutomatic();
    ASSERT_TRUE(finished(*u));
    EXPECT_EQ(stub().requests().size(), 1u);  // the version request only
    EXPECT_EQ(installType(), "(none)");
  }
  EXPECT_FALSE(std::filesystem::exists(root_.at("var/lib/evil.deb")));
}

TEST_F(SoftwareUpdateTest, FailedDownloadClearsTheFlagsAndAsksForNoInstall) {
  auto drop = Value::makeDictionary({{"action", "drop"}});
  stub().script("GET", "/downloads/TarselSetup.deb", Value::makeArray({drop, drop, drop}));
  auto u = updater();
  u->UpdateAutomatic();
  ASSERT_TRUE(finished(*u));
  EXPECT_EQ(installType(), "(none)");
  EXPECT_FALSE(u->isForceSilentInstall());
  EXPECT_NE(root_.readFile(kMonitorTrace).find("Download for update failed Error : "),
            std::string::npos);
}

TEST_F(SoftwareUpdateTest, MenuCheckAsksAboutANewerVersionOrSaysItIsCurrent) {
  auto u = updater();
  u->updateSoftware();
  ASSERT_EQ(shown_, (std::vector<std::string>{"ask:Do you want to download the latest version 9.9.9 of Tarsel Backup?"}));
  u->onSUYesButton();
  EXPECT_EQ(opened_, (std::vector<std::string>{site("/downloads/TarselSetup.deb")}));

  shown_.clear();
  replyVersion("1.0.0");
  auto current = updater("1.0.0");
  current->updateSoftware();
  EXPECT_EQ(shown_, (std::vector<std::string>{
                        "message:The latest version of Tarsel Backup is already installed on your computer."}));

  // No reply before any arrived: the same message, no question.
  shown_.clear();
  auto drop = Value::makeDictionary({{"action", "drop"}});
  stub().script("GET", "/tarsel/app/getAppVersionAndSetup", Value::makeArray({drop, drop, drop}));
  auto offline = updater();
  offline->updateSoftware();
  EXPECT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].rfind("message:", 0), 0u);
}

TEST_F(SoftwareUpdateTest, DailyGateWaitsForTheStoredDateAndTheSetting) {
  auto u = updater();
  // A check that is due is put off by 5 s on the loop: nothing put off, nothing runs.
  const std::size_t timersBefore = loop_.timerCount();
  u->setdate(3600);  // next check in an hour
  u->AutomaticUpdate();
  EXPECT_EQ(loop_.timerCount(), timersBefore);
  EXPECT_FALSE(u->isUpdateRunning());
  std::filesystem::remove(u->datefile());  // missing file: a check is due
  EXPECT_NEAR(u->getdate(), nowSeconds() - 600, 1.0);
  autoUpdateOff_ = true;
  u->AutomaticUpdate();
  EXPECT_EQ(loop_.timerCount(), timersBefore);
  autoUpdateOff_ = false;
  EXPECT_TRUE(stub().requests().array().empty());
  u->AutomaticUpdate();  // due and allowed: put off on the loop
  EXPECT_EQ(loop_.timerCount(), timersBefore + 1);
}

TEST_F(SoftwareUpdateTest, LeftoverDownloadFolderGoesUnlessAnInstallIsPending) {
  auto u = updater();
  u->invokeVersionAndSetupScript();
  ASSERT_EQ(u->setupName(), "TarselSetup.deb");
  root_.writeFile(own("TarselSetup/TarselSetup.deb"), "x");
  root_.writeFile(own("checkfile.plist"), "<plist/>");
  u->removeUpdateDMGFolder();
  EXPECT_TRUE(root_.exists(own("TarselSetup/TarselSetup.deb")));
  std::filesystem::remove(root_.at(own("checkfile.plist")));
  u->removeUpdateDMGFolder();
  EXPECT_FALSE(root_.exists(own("TarselSetup")));
  EXPECT_TRUE(root_.exists(own("")));
}

TEST_F(SoftwareUpdateTest, UpdateInProgressLeavesTheMarkerAndShowsThePopover) {
  auto u = updater();
  u->showUpdateInProgress();
  EXPECT_TRUE(root_.exists(own("silentInstall.txt")));
  EXPECT_EQ(shown_, (std::vector<std::string>{"popover:Tarsel Backup is updating"}));
}

// The monitor runs as its user: everything it leaves for the daemon must lie
// in a folder that user can write, which the daemon's root folder is not.
TEST_F(SoftwareUpdateTest, TheUpdateIsLeftWhereTheMonitorsOwnUserCanWriteIt) {
  auto u = updater();
  u->UpdateAutomatic();
  ASSERT_TRUE(finished(*u));
  for (const char* name : {"checkfile.plist", "TarselSetup/TarselSetup.deb", "updatedate.xml"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(root_.exists(own(name)));
    EXPECT_FALSE(root_.exists(std::string("var/lib/tarsel/") + name));
  }
  EXPECT_EQ(installType(), "SilentInstall");

  // alice herself (uid 1000) can replace the request where the monitor put it.
  ::chmod(root_.path().c_str(), 0755);
  const std::string request = root_.at(own("checkfile.plist"));
  const std::string scratch = std::filesystem::path(request).parent_path().string() + "/written-by-alice";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(1000) != 0 || ::setuid(1000) != 0) _exit(120);
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) _exit(1);
    ::close(fd);
    _exit(::rename(scratch.c_str(), request.c_str()) == 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace tarsel::monitor::test
