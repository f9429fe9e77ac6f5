// The periphery inside the monitor: the Cloud Drive menu against a fake
// file-sync peer, the switch over a private session bus, launch at login as
// autostart entries, the tray help, the disk-access guide and the request
// watcher.
#include "monitor/core/status/MonitorPeriphery.h"

#include <sys/stat.h>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/runtime/Mutex.h"
#include "platform/notifications/RealDistributedNotifications.h"
#include "tests/monitor/core/MonitorHarness.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/StubServer.h"
#include "tests/support/TestPki.h"

namespace tarsel::monitor::test {
namespace {

using namespace std::chrono_literals;

// Writes each window request down as a short tagged string, so that a test can compare both order
// and text. Showing and closing the guide also flip fdaVisible, because the periphery asks whether
// the guide is already open. Set grant beforehand: it is the answer to the question asked when the
// user skips the guide.
struct RecordingPeriphery : PeripheryPresenter {
  std::vector<std::string> calls;
  bool fdaVisible = false;
  bool grant = false;
  void showUpdateQuestion(const std::string&, const std::string& text) override { calls.push_back("ask:" + text); }
  void showFullDiskAccess(const std::string& text) override {
    fdaVisible = true;
    calls.push_back("fda:" + text);
  }
  void closeFullDiskAccess() override {
    fdaVisible = false;
    calls.push_back("fda:close");
  }
  bool isFullDiskAccessVisible() const override { return fdaVisible; }
  bool askGrantFullDiskAccess(const std::string&) override {
    calls.push_back("fda:skip?");
    return grant;
  }
  void showTrayHelp() override { calls.push_back("trayHelp"); }
  void closeTrayHelp() override { calls.push_back("trayHelp:close"); }
};

// Collects what the peer receives. The peer's delegate fills it while the test reads, so every
// access takes the lock and the readers return copies. A message is an array with the payload at
// index 0 and the type, as a string, at index 1.
struct Inbox {
  Mutex mu;
  std::vector<Value> got TARSEL_GUARDED_BY(mu);
  void add(const Value& v) {
    MutexLock lock(mu);
    got.push_back(v);
  }
  std::vector<std::string> types() {
    MutexLock lock(mu);
    std::vector<std::string> t;
    for (const auto& v : got) t.push_back(v.at(1).asString());
    return t;
  }
  Value last() {
    MutexLock lock(mu);
    return got.empty() ? Value() : got.back();
  }
  // An index past the end gives an empty Value instead of failing, so call it only after a wait
  // has shown that the message is there.
  Value at(std::size_t i) {
    MutexLock lock(mu);
    return i < got.size() ? got[i] : Value();
  }
};

// The lower-case address is the key inside SyncState.plist and SyncFolderReference.plist, while
// the per-account folder is named by kAccount. Mixing the two up would leave sync off or the
// folder unknown.
const std::string kLower = "alice@example.com";

// Sync on for the account, with the account's own details file.
void prepareSync(MonitorHarness& h, bool paused = false) {
  // Call this before the controller wakes: the tests expect the Cloud Drive menu to be complete
  // right after awakeFromNib, so the files must be in place by then.
  h.writeLoginDetails();
  h.root.writeFile("home/alice/.local/share/tarsel/SyncState.plist",
                   "<plist version=\"1.0\"><dict><key>" + kLower + "</key><true/></dict></plist>");
  // Pause is stored as the string "1" or "0", not as a plist boolean.
  h.root.writeFile("home/alice/.local/share/tarsel/" + std::string(kAccount) + "/SyncDetails.plist",
                   std::string("<plist version=\"1.0\"><dict><key>Pause</key><string>") + (paused ? "1" : "0") +
                       "</string></dict></plist>");
}

// The file-sync program: a module under the peer's name.
std::unique_ptr<MessageSendingModule> fakePeer(MonitorHarness& h, Inbox& inbox) {
  MessageSendingModule* link = h.controller->periphery().sync().link();
  EXPECT_TRUE(link);
  // The peer's name is derived from the monitor's own: the first six characters are cut off and
  // "SyncDM" takes their place, so both names end in the same suffix. The link must therefore
  // exist already, which means sync has to be on before this is called.
  const std::string local = link->localHost();
  auto peer = std::make_unique<MessageSendingModule>(MessageSendingModule::defaultFolder(1000), ::getuid(), 1000ms);
  // Holds the inbox by reference, so the inbox must outlive the peer. The caller declares the
  // inbox first, and it is then destroyed last.
  peer->setDelegate([&inbox](const Value& v) { inbox.add(v); });
  EXPECT_TRUE(peer->setupConnection("SyncDM" + local.substr(6), local));
  return peer;
}

// Returns the number of items when no item has the tag, so compare the result with items.size()
// before using it as an index.
std::size_t indexOfTag(const MenuModel& m, int tag) {
  for (std::size_t i = 0; i < m.items.size(); ++i)
    if (m.items[i].tag == tag) return i;
  return m.items.size();
}

// Walks one session through its message numbers: 510 when sync is switched on, 502 for pause, 503
// for resume, 515 answered by 515, and 506 with the account when sync is stopped. The steps build
// on each other, so their order matters.
TEST(MonitorFileSync, CloudDriveMenuTalksToTheFileSyncProgram) {
  MonitorHarness h;
  prepareSync(h);
  h.makeController();
  // The timeout is set between making and waking the controller, because waking already sets up
  // the first link, before a peer exists to answer it.
  h.controller->periphery().setSyncLinkTimeout(1000ms);
  h.controller->awakeFromNib();
  auto& c = *h.controller;
  ASSERT_TRUE(c.periphery().sync().isEnabled());
  // The item two places after web management, followed by its separator.
  const MenuModel& menu = c.menu();
  const std::size_t web = indexOfTag(menu, MenuTag::kWebAccess);
  ASSERT_EQ(indexOfTag(menu, SyncMenuTag::kCloudDrive), web + 2);
  EXPECT_EQ(indexOfTag(menu, SyncMenuTag::kSeparator), web + 3);
  EXPECT_EQ(menu.itemWithTag(SyncMenuTag::kPauseResume)->title, "Pause");
  EXPECT_TRUE(h.root.exists("home/alice/.local/share/tarsel/KeepSDAlive"));

  Inbox inbox;
  auto peer = fakePeer(h, inbox);
  // The first link's 510 may still reach the peer; each step below waits for
  // the message it causes to arrive after those before it.
  std::size_t seen = 0;
  // Waits for a type among the messages not yet consumed and moves seen just past the match, so
  // inbox.at(seen - 1) is the message found. With 510, 510, 502 received and seen at 1,
  // next("502") skips the second 510, stops at index 2 and sets seen to 3.
  const auto next = [&](const std::string& type) {
    const bool arrived = tarsel::test::eventually([&] {
      const auto types = inbox.types();
      for (std::size_t i = seen; i < types.size(); ++i)
        if (types[i] == type) {
          seen = i + 1;
          return true;
        }
      return false;
    });
    return arrived;
  };
  c.periphery().sync().enableTarselSync();  // the peer listens now: 510 arrives
  ASSERT_TRUE(next("510"));
  // Switching on twice keeps one item.
  std::size_t items = 0;
  // Adds the comparison itself, 1 for a match and 0 otherwise, so items ends as the number of
  // Cloud Drive entries.
  for (const auto& m : c.menu().items) items += m.tag == SyncMenuTag::kCloudDrive;
  EXPECT_EQ(items, 1u);

  c.menuAction(SyncMenuTag::kPauseResume);
  ASSERT_TRUE(next("502"));
  EXPECT_EQ(inbox.at(seen - 1).at(0).asString(), "Pause Sync");
  // The title names what the next click will do, so it changes to "Resume" as soon as the pause
  // has been sent.
  EXPECT_EQ(c.menu().itemWithTag(SyncMenuTag::kPauseResume)->title, "Resume");
  // The pause is looked for in the SyncDetails.plist directly under the tarsel folder, not in the
  // per-account file that prepareSync wrote.
  EXPECT_NE(h.root.readFile("home/alice/.local/share/tarsel/SyncDetails.plist").find("<string>1</string>"),
            std::string::npos);
  c.menuAction(SyncMenuTag::kPauseResume);
  ASSERT_TRUE(next("503"));

  // The peer's 515 is answered with 515.
  peer->sendIPCMessage(Value(""), 515);
  ASSERT_TRUE(h.runUntil([&] {
    const auto types = inbox.types();
    return !types.empty() && types.back() == "515";
  }));

  // "Stop sync", answered "Yes": the question, 506 with the account details,
  // the item and its separator hidden, the state file off.
  h.presenter.answer = true;
  // The answer has to be set before this call, because the question is asked while the action
  // runs. A yes then leads to the 506 and to the hidden menu entries.
  c.menuAction(SyncMenuTag::kStopSync);
  // (A late 510 of the first link, or another 515, may come after it.)
  ASSERT_TRUE(next("506"));
  EXPECT_EQ(inbox.at(seen - 1).at(0).stringFor("TarselUsername"), kAccount);
  EXPECT_TRUE(c.menu().itemWithTag(SyncMenuTag::kCloudDrive)->hidden);
  // Makes sure the separator exists before the next line uses its position as an index. Stopping
  // sync hides both entries but leaves them in the menu.
  ASSERT_LT(indexOfTag(c.menu(), SyncMenuTag::kSeparator), c.menu().items.size());
  EXPECT_TRUE(c.menu().items[indexOfTag(c.menu(), SyncMenuTag::kSeparator)].hidden);
  EXPECT_FALSE(c.periphery().sync().isEnabled());
  EXPECT_NE(h.root.readFile("home/alice/.local/share/tarsel/SyncState.plist").find("<false/>"), std::string::npos);
  // A search from the end that may match only at position 0 is a test for the beginning of the
  // string, so the rest of the question's wording is left open.
  EXPECT_EQ(h.presenter.calls.back().rfind("alert:If you stop sync", 0), 0u);
  const auto posted = h.postedNames();
  EXPECT_NE(std::find(posted.begin(), posted.end(), MVLocalizedString("disablingSyncFromMonitor")), posted.end());
}

// Monitor and application each get their own connection to a bus started for this test, so the
// notifications really travel between two clients. Unlike the menu's stop item, the DisableSync
// operation must switch off without asking the user.
TEST(MonitorFileSync, SwitchedOnAndOffOverAPrivateSessionBusWithoutAQuestion) {
  tarsel::test::PrivateBus privateBus;
  ASSERT_TRUE(privateBus.running());
  auto monitorSide = RealDistributedNotifications::onBusAddress(privateBus.address());
  auto appSide = RealDistributedNotifications::onBusAddress(privateBus.address());
  ASSERT_TRUE(monitorSide && appSide);
  MonitorHarness h;
  // Replaces the harness's notifications before start, so that the controller works with the real
  // bus connection from the beginning.
  h.notifications = monitorSide->get();
  h.writeLoginDetails();
  h.start();
  auto& sync = h.controller->periphery().sync();
  ASSERT_FALSE(sync.isEnabled());
  ASSERT_TRUE((*appSide)->post(MVLocalizedString("EnableDisableSync"), "",
                               Value::makeDictionary({{"Operation", Value("EnableSync")}})));
  ASSERT_TRUE(h.runUntil([&] { return sync.isEnabled(); }));
  EXPECT_FALSE(h.controller->menu().itemWithTag(SyncMenuTag::kCloudDrive)->hidden);
  ASSERT_TRUE((*appSide)->post(MVLocalizedString("EnableDisableSync"), "",
                               Value::makeDictionary({{"Operation", Value("DisableSync")}})));
  ASSERT_TRUE(h.runUntil([&] { return !sync.isEnabled(); }));
  // Switching off hides the item instead of removing it, which is why looking it up by tag still
  // finds it here.
  EXPECT_TRUE(h.controller->menu().itemWithTag(SyncMenuTag::kCloudDrive)->hidden);
  for (const auto& call : h.presenter.calls) EXPECT_NE(call.rfind("alert:", 0), 0u) << call;  // no question
  h.controller.reset();
}

// The four entries cover a normal file, a deleted one, a path that climbs out with "..", and one
// that leaves through a symbolic link. All four are listed, but a click may open the first alone.
// The link is why comparing path text would not be enough: "/escape/passwd" looks as if it were
// inside the folder and leads to /etc/passwd.
TEST(MonitorFileSync, RecentFilesOpenOnlyInsideTheSyncFolder) {
  MonitorHarness h;
  prepareSync(h);
  const std::string folder = h.root.at("home/alice/Cloud Drive");
  std::filesystem::create_directories(folder + "/Docs");
  h.root.writeFile("home/alice/Cloud Drive/Docs/a.txt", "a");
  ::symlink("/etc", (folder + "/escape").c_str());
  // Both this folder reference and the recent list must be written before start, since the submenu
  // is checked right after it.
  h.root.writeFile("home/alice/.local/share/tarsel/SyncFolderReference.plist",
                   "<plist version=\"1.0\"><dict><key>" + kLower + "</key><string>" + folder + "</string></dict></plist>");
  h.root.writeFile("home/alice/.local/share/tarsel/" + std::string(kAccount) + "/SyncRecentlyModified.plist",
                   "<plist version=\"1.0\"><array>"
                   "<dict><key>filename</key><string>/Docs/a.txt</string><key>operation</key><string> Modified</string></dict>"
                   "<dict><key>filename</key><string>/Docs/b.txt</string><key>operation</key><string> Deleted</string></dict>"
                   "<dict><key>filename</key><string>/../../../etc/passwd</string><key>operation</key><string> Added</string></dict>"
                   "<dict><key>filename</key><string>/escape/passwd</string><key>operation</key><string> Added</string></dict>"
                   "</array></plist>");
  h.start();
  auto& c = *h.controller;
  const MenuItem* recent = c.menu().itemWithTag(SyncMenuTag::kRecentItems);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->submenu.size(), 4u);
  // The title is the last part of the path followed by the operation text, whose own leading space
  // separates them: "/Docs/a.txt" and " Modified" give "a.txt Modified".
  EXPECT_EQ(recent->submenu[0].title, "a.txt Modified");
  EXPECT_TRUE(recent->submenu[0].enabled);
  EXPECT_FALSE(recent->submenu[1].enabled);  // a deleted file has no action
  // The tags of recent files are consecutive, so kRecentFile + i belongs to submenu entry i. The
  // call goes straight to the action, so the disabled entry is tried as well.
  for (int i = 0; i < 4; ++i) c.menuAction(SyncMenuTag::kRecentFile + i);
  EXPECT_EQ(h.opened, (std::vector<std::string>{folder + "/Docs/a.txt"}));
  c.menuAction(SyncMenuTag::kSyncFolder);
  EXPECT_EQ(h.opened.back(), folder);
}

TEST(MonitorLoginItem, AutostartEntryFollowsTheAccountsSetting) {
  MonitorHarness h;
  h.writeLoginDetails();
  h.makeController();
  const std::string program = underRoot("/opt/tarsel/bin/TarselMonitor");
  // The path must be known before the controller wakes, because waking writes the autostart entry
  // and its Exec line names this program.
  h.controller->periphery().setRunningProgramPath(program);
  h.controller->awakeFromNib();
  const std::string entry = "home/alice/.config/autostart/tarsel-monitor.desktop";
  ASSERT_TRUE(h.root.exists(entry));
  const std::string text = h.root.readFile(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=" + program + "\n"), std::string::npos);
  EXPECT_EQ(text.find("Hidden"), std::string::npos);
  // "launchOnStartup" 0, then the daemon's "UpdateLoginItem": the entry goes.
  h.root.writeFile("home/alice/.local/share/tarsel/appDefaultSettings.plist",
                   std::string("<plist version=\"1.0\"><dict><key>") + kAccount +
                       "</key><dict><key>launchOnStartup</key><integer>0</integer></dict></dict></plist>");
  // The message carries no setting of its own. It makes the monitor read the settings file again,
  // so the file has to be rewritten first.
  h.controller->socketDidReadMessage(json(R"({"type":"UpdateLoginItem","data":{}})"));
  EXPECT_FALSE(h.root.exists(entry));
  // 1 again: back.
  h.root.writeFile("home/alice/.local/share/tarsel/appDefaultSettings.plist",
                   std::string("<plist version=\"1.0\"><dict><key>") + kAccount +
                       "</key><dict><key>launchOnStartup</key><integer>1</integer></dict></dict></plist>");
  h.controller->periphery().manageLaunchOnStartup();
  EXPECT_TRUE(h.root.exists(entry));
}

// The install's system-wide entry starts the monitor for every user: the user's
// "launchOnStartup" 0 must turn it off for that user alone, which deleting the
// user's entry cannot do.
TEST(MonitorLoginItem, TheSystemEntryIsHiddenForAUserWhoTurnsLaunchAtLoginOff) {
  // Desktop sessions read autostart entries from the user's folder and the system's, and a user's
  // file takes the place of a system file with the same name. A user file with Hidden=true
  // therefore switches the system entry off for that user and leaves the system file untouched.
  MonitorHarness h;
  h.writeLoginDetails();
  const std::string program = underRoot("/opt/tarsel/bin/TarselMonitor");
  const std::string systemEntry = "etc/xdg/autostart/tarsel-monitor.desktop";
  h.root.writeFile(systemEntry, "[Desktop Entry]\nType=Application\nName=Tarsel Monitor\nExec=" + program +
                                    "\nTerminal=false\n");
  const std::string systemText = h.root.readFile(systemEntry);
  // Rewrites the whole settings file and does nothing else: the monitor notices the new value when
  // it wakes or when manageLaunchOnStartup runs.
  auto setLaunch = [&](int on) {
    h.root.writeFile("home/alice/.local/share/tarsel/appDefaultSettings.plist",
                     std::string("<plist version=\"1.0\"><dict><key>") + kAccount +
                         "</key><dict><key>launchOnStartup</key><integer>" + std::to_string(on) +
                         "</integer></dict></dict></plist>");
  };
  h.makeController();
  h.controller->periphery().setRunningProgramPath(program);
  // A second registry over the same two folders, used to read the outcome from disk. It gives 0
  // when the program has an effective entry and -1 when it has none, and a hidden user entry
  // counts as none even while the system file exists.
  LoginItemRegistry registry(underRoot("/home/alice/.config/autostart"), "tarsel-monitor.desktop",
                             underRoot("/etc/xdg/autostart"));
  // Before the monitor acts, the system's entry is the user's login item.
  EXPECT_EQ(registry.indexForLoginItemWithPath(program), 0);

  // The monitor starts with "launchOnStartup" 0.
  const std::string entry = "home/alice/.config/autostart/tarsel-monitor.desktop";
  setLaunch(0);
  h.controller->awakeFromNib();
  ASSERT_TRUE(h.root.exists(entry));
  EXPECT_NE(h.root.readFile(entry).find("\nHidden=true\n"), std::string::npos);
  EXPECT_EQ(registry.indexForLoginItemWithPath(program), -1);
  EXPECT_EQ(h.root.readFile(systemEntry), systemText);  // other users keep it

  // On again: the user's own entry, without the hiding key.
  setLaunch(1);
  h.controller->periphery().manageLaunchOnStartup();
  EXPECT_EQ(h.root.readFile(entry).find("Hidden"), std::string::npos);
  EXPECT_EQ(registry.indexForLoginItemWithPath(program), 0);

  // Without a system entry, turning it off deletes the user's entry as before.
  ASSERT_TRUE(std::filesystem::remove(h.root.at(systemEntry)));
  setLaunch(0);
  h.controller->periphery().manageLaunchOnStartup();
  EXPECT_FALSE(h.root.exists(entry));
}

TEST(MonitorLoginItem, ExecLinesAreQuotedAndLineBreaksRefused) {
  struct Case {
    const char* path;
    const char* exec;  // "" : refused
  };
  // Two layers of escaping apply. The Exec rules quote the path and put a backslash before a
  // quote, dollar, backtick or backslash; the entry's string rules then double each backslash. So
  // one backslash in the path becomes two and then four, and a quote becomes two backslashes and
  // the quote. A space needs just the quotes, and a percent sign is doubled because a single one
  // starts a field code.
  const Case cases[] = {
      {"/opt/tarsel/bin/TarselMonitor", "/opt/tarsel/bin/TarselMonitor"},
      {"/home/a b/Monitor", "\"/home/a b/Monitor\""},
      {"/x/\"q\"$`", "\"/x/\\\\\"q\\\\\"\\\\$\\\\`\""},
      {"/x/100%", "/x/100%%"},
      {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
      {"/x/line\nbreak", ""},
      {"relative/path", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string exec = LoginItemRegistry::execValue(c.path);
    EXPECT_EQ(exec, c.exec);
    // Refused paths give an empty value, so they have nothing to convert back.
    if (!exec.empty()) {
      // What a reader of the entry unescapes comes back to the path.
      std::string unescaped;
      // Undoes the string layer alone: a backslash is dropped and the character after it is kept,
      // so four backslashes become two. programOfExec then has to undo the quoting and the doubled
      // percent signs.
      for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        unescaped += exec[i];
      }
      EXPECT_EQ(LoginItemRegistry::programOfExec(unescaped), c.path);
    }
  }
}

TEST(MonitorTrayHelp, ShownOnceWhileItsMarkerExists) {
  // Virtual time lets the delays below pass without real waiting.
  MonitorHarness h(/*virtualTime=*/true);
  RecordingPeriphery windows;
  h.root.writeFile("home/alice/.local/share/tarsel/InstallForTray.txt", "");
  h.makeController();
  h.controller->periphery().setPresenter(&windows);
  h.controller->awakeFromNib();
  // The checks at 19 and 21 seconds bracket the moment the help appears. By 41 seconds it must
  // have closed itself again.
  h.loop.runFor(19s);
  EXPECT_TRUE(windows.calls.empty());
  h.loop.runFor(2s);
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"trayHelp"}));
  // The marker is removed when the help is shown, not when it closes, so a monitor that ends in
  // between will not show it again.
  EXPECT_FALSE(h.root.exists("home/alice/.local/share/tarsel/InstallForTray.txt"));
  h.loop.runFor(20s);
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"trayHelp", "trayHelp:close"}));
  // The next start shows nothing: the marker is gone.
  h.controller.reset();
  RecordingPeriphery again;
  h.makeController();
  h.controller->periphery().setPresenter(&again);
  h.controller->awakeFromNib();
  // Long enough to prove the point: the first start had shown the help by 21 seconds.
  h.loop.runFor(25s);
  EXPECT_TRUE(again.calls.empty());
}

// The daemon reports access as the text "YES" or "NO". NO opens the guide unless it is open
// already, and YES closes it. The presenter keeps track of visibility, which is why the second NO
// adds no call.
TEST(MonitorDiskAccess, TheDaemonsAnswerOpensOrClosesTheGuide) {
  MonitorHarness h;
  h.writeLoginDetails();
  RecordingPeriphery windows;
  h.makeController();
  h.controller->periphery().setPresenter(&windows);
  h.controller->awakeFromNib();
  auto& c = *h.controller;
  c.socketDidReadMessage(json(R"({"type":"FDAMessage","data":{"IsDaemonFullDiskAccess":"NO"}})"));
  c.socketDidReadMessage(json(R"({"type":"FDAMessage","data":{"IsDaemonFullDiskAccess":"NO"}})"));  // visible: once
  EXPECT_EQ(windows.calls,
            (std::vector<std::string>{"fda:Tarsel Backup needs full disk access to backup your files and folders."}));
  c.socketDidReadMessage(json(R"({"type":"FDAMessage","data":{"IsDaemonFullDiskAccess":"YES"}})"));
  EXPECT_EQ(windows.calls.back(), "fda:close");
  // Skipping: "Grant Full Disk Access" opens the guide again; "OK" records the refusal.
  windows.calls.clear();
  windows.grant = true;
  // Skipping asks first. With grant set, the guide comes back as the last call; with grant unset,
  // the refusal is recorded as a file in the account's folder.
  c.periphery().skipFullDiskAccessBtnAction();
  EXPECT_EQ(windows.calls.back().rfind("fda:Tarsel", 0), 0u);
  windows.grant = false;
  c.periphery().skipFullDiskAccessBtnAction();
  EXPECT_TRUE(h.root.exists("home/alice/.local/share/tarsel/" + std::string(kAccount) + "/PermissionDenied.txt"));
  // With the main desktop application running it shows its own guide.
  windows.calls.clear();
  // Registers a process under the application's name. From then on the monitor posts ShowFDA for
  // the application to act on and opens no window of its own.
  h.processes.add(4242, MVLocalizedString("ApplicationName"));
  c.periphery().presentFullDiskAccessWindow();
  EXPECT_TRUE(windows.calls.empty());
  const auto posted = h.postedNames();
  EXPECT_NE(std::find(posted.begin(), posted.end(), MVLocalizedString("ShowFDA")), posted.end());
}

TEST(MonitorRequestWatcher, RequestFilesOfTheUserOpenTheWebConsole) {
  MonitorHarness h;
  tarsel::test::TestPki pki(h.root.at("tmp/pki"));
  tarsel::test::StubServer::Options options;
  options.chainFile = pki.server.chainFile;
  options.keyFile = pki.server.keyFile;
  tarsel::test::StubServer stub(h.root.at("tmp/stub"), options);
  // The web configuration is global to the process, so it is set before the monitor starts and
  // cleared at the end; otherwise later tests would talk to a stub that is gone.
  WebServiceConfig::setCurrent(stub.config(pki.rootFile, pki.rootFile, h.root.at("var/lib/tarsel/whitelist.plist")));
  h.writeLoginDetails("<key>RememberDetails</key><true/>");
  h.start();
  auto& p = h.controller->periphery();
  // Writes a request as a plist array whose meaning depends on position: account, password, path
  // and, for a share, one more boolean. The mode is set explicitly because the watcher decides by
  // it, and the umask would otherwise affect a newly written file.
  const auto request = [&](const std::string& name, const std::string& items, mode_t mode) {
    const std::string rel = "home/alice/.local/share/tarsel/" + name;
    h.root.writeFile(rel, "<plist version=\"1.0\"><array>" + items + "</array></plist>");
    ::chmod(h.root.at(rel).c_str(), mode);
  };
  // A share and a web-access request in one pass: both handled, straight on.
  request("SyncShareDetails.plist",
          "<string>bob@example.com</string><string>pw</string><string>/Docs</string><true/>", 0600);
  request("SyncOpenWebsiteDetails.plist", "<string>bob@example.com</string><string>pw</string><string>/Docs</string>", 0600);
  // One pass takes both files, the share before the web page, and returns true to say that work
  // was done. The caller can then run the next pass at once and wait only after a false.
  EXPECT_TRUE(p.requestWatcherPass());
  EXPECT_EQ(h.opened, (std::vector<std::string>{stub.url("/tarsel/desktop/Auto?token=tok-share"),
                                                 stub.url("/tarsel/desktop/Auto?token=tok-browseFolder")}));
  EXPECT_FALSE(h.root.exists("home/alice/.local/share/tarsel/SyncShareDetails.plist"));
  EXPECT_FALSE(p.requestWatcherPass());  // nothing left: the loop waits

  // A file others may write is not acted on (and still removed).
  h.opened.clear();
  request("SyncShareDetails.plist",
          "<string>bob@example.com</string><string>pw</string><string>/Docs</string><true/>", 0666);
  // Mode 0666 lets other users write the file, so its content is not used. It is deleted all the
  // same, or each later pass would find it again.
  EXPECT_FALSE(p.requestWatcherPass());
  EXPECT_FALSE(h.root.exists("home/alice/.local/share/tarsel/SyncShareDetails.plist"));
  EXPECT_EQ(h.opened, (std::vector<std::string>{}));  // the stub refuses empty credentials

  // Signed out without remembered details: the web site, and both files go.
  h.writeLoginDetails("<key>RememberDetails</key><false/>");
  // The state needs both parts: this file marks the account as disconnected, and the login details
  // just written say that nothing is remembered. The request then opens the start page without a
  // token.
  h.root.writeFile("home/alice/.local/share/tarsel/" + std::string(kAccount) + "/UserDisconnected.txt", "1");
  request("SyncOpenWebsiteDetails.plist", "<string>bob@example.com</string><string>pw</string><string>/Docs</string>", 0600);
  EXPECT_FALSE(p.requestWatcherPass());
  EXPECT_EQ(h.opened, (std::vector<std::string>{stub.url("/")}));
  EXPECT_FALSE(h.root.exists("home/alice/.local/share/tarsel/SyncOpenWebsiteDetails.plist"));
  WebServiceConfig::setCurrent(std::nullopt);
}

TEST(MonitorWebActions, MenuItemsAndTheDaemonsRemoteInstallReachThePeriphery) {
  MonitorHarness h;
  h.writeLoginDetails();
  h.start();
  // Without web pages (the main application does not run): public pages.
  h.controller->menuAction(MenuTag::kAccessWeb);
  h.controller->menuAction(MenuTag::kUpgradeStorage);
  // Stops the test if a page is missing, since the lines below index into the list.
  ASSERT_EQ(h.opened.size(), 2u);
  EXPECT_EQ(h.opened[0], "https://www.tarsel.example/");
  EXPECT_EQ(h.opened[1], "https://www.tarsel.example/index.html");
  EXPECT_TRUE(h.controller->menu().itemWithTag(PeripheryTag::kCheckForUpdates));
}

}  // namespace
}  // namespace tarsel::monitor::test
