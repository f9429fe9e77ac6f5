// The change-event filter: a table of events over a real tree turned into
// change records; the volume test; stopping; then real events from child
// processes through the whole chain (source, watcher, filter, owner).
#include "daemon/enumeration/CDPController.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/VirtualClock.h"
#include "platform/FakeAccounts.h"
#include "platform/events/FakeFileSystemEvents.h"
#include "platform/events/RealFanotifyEvents.h"
#include "platform/events/RealInotifyEvents.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/enumeration/EnumerationFakes.h"
#include "tests/daemon/enumeration/WatchHarness.h"
#include "tests/support/Eventually.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

class Owner final : public CDPControllerOwner {
 public:
  void updateCDP(const Value& record) override {
    MutexLock lock(mu);
    records.push_back(record);
  }
  std::vector<Value> take() {
    MutexLock lock(mu);
    auto out = std::move(records);
    records.clear();
    return out;
  }
  Mutex mu;
  std::vector<Value> records TARSEL_GUARDED_BY(mu);
};

class Enumerations final : public CDPEnumerationLookup {
 public:
  std::set<std::string> excluded;
  std::optional<bool> shouldExcludeFromEnumerationForFolder(const std::string&, const std::string&,
                                                            const std::string&, const std::string& path) override {
    return excluded.count(path) > 0;
  }
};

// "Type path1 -> path2 isFolder size" of a record, with the root cut off.
std::string describe(const Value& r, const std::string& root) {
  auto cut = [&](std::string p) {
    for (std::size_t at; (at = p.find(root)) != std::string::npos;) p.erase(at, root.size());
    return p;
  };
  const Value* d = r.get("data");
  std::string text = r.stringFor("Type") + " " + cut(d->stringFor("filePath"));
  if (d->contains("newPath")) text += " -> " + cut(d->stringFor("newPath"));
  text += d->get("isFolder")->asBool() ? " folder" : " file";
  const Value* size = d->get("fileSize");
  if (d->get("isFolder")->asBool()) size = nullptr;  // a folder's own size depends on the file system
  if (size) text += size->isString() ? " size\"" + size->string() + "\"" : " size" + std::to_string(size->asInteger());
  text += d->stringFor("LMD").empty() ? " noLMD" : "";
  return text + " " + r.stringFor("backUpType");
}

class CDPControllerTest : public ::testing::Test {
 public:
  CDPControllerTest() {
    fs::permissions(root.path(), fs::perms(0755));
    home = root.at("/home/mac");
    w = home + "/W";
    accounts->add("mac", 1000, home);
    mounts->roots = {root.at("/media")};
    fs::create_directories(w);
    fs::create_directories(root.at("/tmp"));
    fs::create_directories(root.at("/outside"));
  }

  void backupSet(const std::vector<std::string>& entries) {
    std::string text = R"(<?xml version="1.0"?><plist version="1.0"><array>)";
    for (const auto& e : entries) text += "<string>" + e + "</string>";
    root.writeFile("/home/mac/.local/share/tarsel/acct/backupReferenceFile.plist", text + "</array></plist>");
  }

  std::unique_ptr<CDPController> make(std::shared_ptr<FileSystemEvents> events, std::int32_t accountType = 0) {
    CDPController::Services s;
    s.accounts = accounts;
    s.mounts = mounts;
    s.watcher.events = std::move(events);
    s.watcher.ownPid = 1;  // nothing in these tests is the product's own
    s.watcher.deliveryLoop = &loop;
    auto kinds = std::make_shared<FakeAccountKinds>();
    kinds->type = [accountType](const std::string&) { return accountType; };
    s.accountKinds = kinds;
    s.enumerations = enumerations;
    s.clock = &clock;
    auto c = std::make_unique<CDPController>("acct", "mac", "Online", true, std::move(s));
    c->setMainController(&owner);
    return c;
  }

  static void file(const std::string& path, const std::string& content = "12345") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
  }

  TempRoot root;
  std::string home, w;
  VirtualClock clock{VirtualClock::defaultStart()};
  // The controller pauses on the clock before it watches, and its stop waits
  // on it: time moves from one of those deadlines to the next.
  BackgroundClockDriver driver{clock};
  RunLoop loop{&test::realClock()};
  Owner owner;
  std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
  std::shared_ptr<FakeMountTable> mounts = std::make_shared<FakeMountTable>();
  std::shared_ptr<Enumerations> enumerations = std::make_shared<Enumerations>();
};

struct EventCase {
  const char* name;
  std::int32_t type;
  std::string path1, path2;   // "W/.." in the watched folder, "T/.." in the temporary folder, "O/.." outside
  std::string want;           // "" = no record
};

TEST_F(CDPControllerTest, RecordsOfEachEvent) {
  backupSet({w});
  file(w + "/a.txt");
  file(w + "/b.txt");
  fs::create_directories(w + "/folder");
  fs::create_directories(w + "/moved-folder/x");
  fs::create_symlink(w + "/a.txt", w + "/link");
  file(w + "/saved.txt");
  file(w + "/back.txt");
  fs::create_directories(w + "/saved-folder");
  const std::vector<EventCase> cases = {
      {"created", 0, "W/a.txt", "", "Creation /home/mac/W/a.txt file size5 Online"},
      {"a link is never a creation", 0, "W/link", "", ""},
      {"folder created", 7, "W/folder", "", "Creation /home/mac/W/folder folder Online"},
      {"written", 4, "W/a.txt", "", "Content_Modified /home/mac/W/a.txt file size5 Online"},
      {"attributes", 9, "W/a.txt", "", "Content_Modified /home/mac/W/a.txt file size5 Online"},
      {"written with a second path", 4, "W/a.txt", "W/b.txt", ""},
      {"saved through a temporary file", 11, "T/tmp123", "W/saved.txt",
       "Creation /home/mac/W/saved.txt file size5 Online"},
      {"folder saved through the temporary folder", 11, "T/dir", "W/saved-folder",
       "FolderMove /tmp/dir -> /home/mac/W/saved-folder folder Online"},
      {"renamed", 3, "W/gone.txt", "W/b.txt", "Rename /home/mac/W/gone.txt -> /home/mac/W/b.txt file size5 Online"},
      {"folder renamed", 3, "W/old", "W/moved-folder",
       "Rename /home/mac/W/old -> /home/mac/W/moved-folder folder Online"},
      {"renamed to a missing name", 3, "W/a.txt", "W/none",
       "Rename /home/mac/W/a.txt -> /home/mac/W/none file size0 noLMD Online"},
      {"file moved in", 11, "O/f", "W/b.txt", "Creation /home/mac/W/b.txt file size5 Online"},
      {"file moved in, old side unknown", 11, "", "W/b.txt", "Creation /home/mac/W/b.txt file size5 Online"},
      {"folder moved in", 11, "O/d", "W/moved-folder",
       "FolderMove /outside/d -> /home/mac/W/moved-folder folder Online"},
      {"deleted", 1, "W/gone.txt", "", "Delete /home/mac/W/gone.txt file size\"0\" noLMD Online"},
      {"moved out", 12, "W/gone.txt", "O/gone.txt",
       "Delete /home/mac/W/gone.txt -> /outside/gone.txt file size\"0\" noLMD Online"},
      {"renamed in place out of the watch", 12, "W/gone.txt", "W/gone.tmp",
       "Delete /home/mac/W/gone.txt -> /home/mac/W/gone.tmp file size\"0\" noLMD Online"},
      {"moved out but back again", 12, "W/back.txt", "O/back.txt", ""},
      {"two leading slashes", 1, "/W/gone.txt", "", "Delete /home/mac/W/gone.txt file size\"0\" noLMD Online"},
      {"a code without record", 2, "W/a.txt", "", ""},
  };
  auto source = std::make_shared<FakeFileSystemEvents>();
  auto cdp = make(source);
  cdp->startCDP();
  source->waitUntilRunning();
  EXPECT_EQ(source->folders(), std::vector<std::string>{w});
  (void)owner.take();  // the set-up rescan's records of the files just made
  auto expand = [&](const std::string& p) -> std::string {
    if (p.empty()) return p;
    if (p.rfind("/W/", 0) == 0) return "/" + w + p.substr(2);
    if (p.rfind("W/", 0) == 0) return w + p.substr(1);
    if (p.rfind("T/", 0) == 0) return root.at("/tmp/" + p.substr(2));
    return root.at("/outside/" + p.substr(2));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cdp->filterEvents(FSData{c.type, expand(c.path1), expand(c.path2)});
    const auto records = owner.take();
    if (c.want.empty()) {
      EXPECT_TRUE(records.empty()) << (records.empty() ? "" : describe(records[0], root.path()));
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(describe(records[0], root.path()), c.want);
    }
  }
  cdp->stopCDP();
}

TEST_F(CDPControllerTest, FolderOutOfExclusionIsWalkedAgain) {
  backupSet({w});
  fs::create_directories(w + "/now-kept");
  enumerations->excluded = {w + "/was-excluded"};
  auto cdp = make(std::make_shared<FakeFileSystemEvents>(), /*de-duplicating*/ 1);
  cdp->startCDP();
  cdp->filterEvents(FSData{3, w + "/was-excluded", w + "/now-kept"});
  auto records = owner.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].stringFor("Type"), "FolderMove");
  // Moved in from an excluded place into an excluded one: a rename.
  enumerations->excluded.insert(w + "/now-kept");
  cdp->filterEvents(FSData{11, root.at("/outside/x"), w + "/now-kept"});
  records = owner.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].stringFor("Type"), "Rename");
  cdp->stopCDP();
}

TEST_F(CDPControllerTest, OtherVolumesCountOnlyInsideChosenEntries) {
  const std::string chosen = root.at("/media/Disk/chosen");
  fs::create_directories(chosen);
  backupSet({"/", chosen});
  auto cdp = make(std::make_shared<FakeFileSystemEvents>());
  cdp->startCDP();
  EXPECT_TRUE(cdp->rootVolumeInBackupSet());
  EXPECT_FALSE(cdp->checkForVolume(chosen + "/x"));
  EXPECT_TRUE(cdp->checkForVolume(root.at("/media/Other/x")));
  EXPECT_FALSE(cdp->checkForVolume(w + "/x"));
  cdp->filterEvents(FSData{1, root.at("/media/Other/x"), ""});
  cdp->filterEvents(FSData{1, chosen + "/x", ""});
  const auto records = owner.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].get("data")->stringFor("filePath"), chosen + "/x");
  cdp->stopCDP();
}

TEST_F(CDPControllerTest, NoRecordAfterStopAndNoWatchWithoutABackupSet) {
  backupSet({w});
  file(w + "/a.txt");
  auto source = std::make_shared<FakeFileSystemEvents>();
  auto cdp = make(source);
  cdp->startCDP();
  source->waitUntilRunning();
  (void)owner.take();  // the set-up rescan's record of a.txt
  source->push({FileSystemEvent{0, w + "/a.txt", "", 99}});
  cdp->stopCDP();
  loop.runPending();  // the event reaches the controller only now
  EXPECT_TRUE(owner.take().empty());
  EXPECT_FALSE(source->running());

  fs::remove(root.at("/home/mac/.local/share/tarsel/acct/backupReferenceFile.plist"));
  auto idle = std::make_shared<FakeFileSystemEvents>();
  auto none = make(idle);
  none->startCDP();
  EXPECT_TRUE(none->folderWatchList().empty());
  EXPECT_FALSE(idle->running());
}

// No change goes unseen for want of an event: a file written before the
// watch is set up (between sign-in and the watch) is reported by the walk
// made once it is, and a file whose events the kernel dropped (its queue
// overflowed: one event without a path stands for them) by the walk that
// the overflow starts. Folders are walked with the profile user's rights.
TEST_F(CDPControllerTest, TheSetUpGapAndDroppedEventsAreCoveredByARescan) {
  backupSet({w, root.at("/outside/single.txt")});
  file(w + "/before-the-watch.txt");
  file(root.at("/outside/single.txt"));
  fs::create_symlink(w + "/before-the-watch.txt", w + "/link");
  auto source = std::make_shared<FakeFileSystemEvents>();
  auto cdp = make(source);
  cdp->startCDP();
  source->waitUntilRunning();
  auto described = [&] {
    std::vector<std::string> out;
    for (const auto& r : owner.take()) out.push_back(describe(r, root.path()));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(described(), (std::vector<std::string>{
                             "Content_Modified /home/mac/W/before-the-watch.txt file size5 Online",
                             "Content_Modified /outside/single.txt file size5 Online"}));

  file(w + "/deep/er/lost.txt", "123");  // its events were among those dropped
  source->push({FileSystemEvent{FileSystemEvent::kOverflow, "", "", 0}});
  std::vector<std::string> got;
  ASSERT_TRUE(eventually([&] {
    loop.runFor(std::chrono::milliseconds(10));
    for (auto& d : described()) got.push_back(d);
    return std::find(got.begin(), got.end(), "Content_Modified /home/mac/W/deep/er/lost.txt file size3 Online") !=
           got.end();
  })) << ::testing::PrintToString(got);
  cdp->stopCDP();
}

// Real changes made by child processes through source, watcher, filter and owner.
void realChain(CDPControllerTest& t, std::shared_ptr<FileSystemEvents> source, bool knowsBothSides) {
  const std::string w = t.w, o = t.root.at("/outside");
  t.backupSet({w});
  CDPControllerTest::file(o + "/in.txt");
  auto cdp = t.make(source);
  cdp->startCDP();
  ASSERT_TRUE(eventually([&] { return cdp->watcher()->getState() == 0; }));
  // Each change is made once the record of the one before has arrived, so
  // that the filter sees the tree as the change left it.
  struct Step {
    std::vector<std::string> command;
    std::string record;
  };
  const std::vector<Step> steps = {
      {{"cp", "/etc/hostname", w + "/new.txt"}, "Creation /home/mac/W/new.txt file"},
      {{"mv", w + "/new.txt", w + "/renamed.txt"}, "Rename /home/mac/W/new.txt -> /home/mac/W/renamed.txt file"},
      {{"mv", o + "/in.txt", w + "/in.txt"}, "Creation /home/mac/W/in.txt file"},
      {{"mv", w + "/in.txt", o + "/out.txt"},
       knowsBothSides ? "Delete /home/mac/W/in.txt -> /outside/out.txt" : "Delete /home/mac/W/in.txt file"},
      {{"rm", w + "/renamed.txt"}, "Delete /home/mac/W/renamed.txt file"},
      {{"mkdir", w + "/dir"}, "Creation /home/mac/W/dir folder"},
      {{"mv", w + "/dir", w + "/dir2"}, "Rename /home/mac/W/dir -> /home/mac/W/dir2 folder"},
  };
  const std::string r = t.root.path();
  for (const auto& step : steps) {
    child(step.command);
    std::vector<std::string> got;
    auto arrived = [&] {
      for (const auto& g : got)
        if (g.rfind(step.record, 0) == 0) return true;
      return false;
    };
    // A cap only: a whole-filesystem mark also reads every other process's
    // changes, and a machine busy writing files delays the ones of this test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!arrived() && std::chrono::steady_clock::now() < end) {
      t.loop.runFor(std::chrono::milliseconds(10));
      for (const auto& rec : t.owner.take()) got.push_back(describe(rec, r));
    }
    std::string all;
    for (const auto& g : got) all += "\n  " + g;
    ASSERT_TRUE(arrived()) << step.record << " among:" << all;
  }
  const auto before = std::chrono::steady_clock::now();
  cdp->stopCDP();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

TEST_F(CDPControllerTest, RealInotifyEventsBecomeChangeRecords) {
  realChain(*this, std::make_shared<RealInotifyEvents>(), false);
}

TEST_F(CDPControllerTest, RealFanotifyEventsBecomeChangeRecords) {
  auto source = std::make_shared<RealFanotifyEvents>();
  if (!source->usable()) GTEST_SKIP() << "fanotify needs root";
  realChain(*this, source, true);
}

}  // namespace
}  // namespace tarsel::test
