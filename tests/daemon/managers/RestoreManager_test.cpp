// Restores through the stand-in engine: chosen files (a root list), a folder
// listed by a search (a fake of the server listing, and the daemon's own
// engine search), and the restored files given to the profile's user; the
// list lines of snapshots and versions; and the refusals (names that climb
// out, nothing to restore).

#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "daemon/managers/CoreOperationManagerFactory.h"
#include "daemon/managers/restore/TarselRestoreManager.h"
#include "foundation/protocol/OperationTypes.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/daemon/managers/ManagersEndToEnd.h"
#include "tests/support/Eventually.h"

namespace tarsel {
namespace {

// The factory's options with the machine's spawner and nothing else.
CoreOperationManagerFactoryOptions withSpawner() {
  CoreOperationManagerFactoryOptions options;
  // Only the spawner's address is stored, so the spawner must outlive whatever uses these options.
  options.spawner = &test::realSpawner();
  return options;
}

namespace fs = std::filesystem;
using test::ManagersWorld;

// The server listing of one folder: results from a table, on a thread of its own.
class FakeSearch : public TarselRestoreSearching {
 public:
  // The keys are folder paths exactly as setPathRoot receives them, final slash included. A root
  // with no key counts as a failed search.
  explicit FakeSearch(std::map<std::string, Value> listing) : listing_(std::move(listing)) {}
  ~FakeSearch() override {
    // The thread reads this object's members, so it has to end before they are destroyed.
    // Destroying a std::thread that is still joinable would also terminate the program.
    if (t_.joinable()) t_.join();
  }
  // The delegate is borrowed, not owned. It must be set before a search starts and stay alive
  // until the thread has made its last call.
  void setUp(const Setup&, TarselRestoreSearchDelegate* d) override { delegate_ = d; }
  void setOpType(std::int32_t) override {}
  void setSearchKey(const std::string&) override {}
  // The root doubles as the lookup key and is read on the search thread, so it has to be set
  // before the search starts and left alone while it runs.
  void setPathRoot(const std::string& root) override { root_ = root; }
  void setParentFolderPath(const std::string&) override {}
  void startSearchWithProcessLib() override {
    // Assigning to a std::thread that is still joinable terminates the program, so an earlier
    // search is joined first. That also means a new search can't be started from a callback on
    // this same thread, since a thread cannot join itself.
    if (t_.joinable()) t_.join();
    // The callbacks arrive on this second thread, so the delegate is exercised with answers coming
    // from outside the caller's thread.
    t_ = std::thread([this] {
      auto it = listing_.find(root_);
      if (it == listing_.end()) {
        // After a failure neither data nor a finish follows, so a search ends with exactly one of
        // the two outcomes.
        delegate_->searchDidFailWithError("connection timed out");
        return;
      }
      // The count is stored before the data is delivered, so a delegate that asks for FileCount()
      // inside the callback gets the right number. It counts rows, folders included: the docs
      // listing below gives 3 for two files and one folder.
      count_ = it->second.array().size();
      delegate_->searchDidReceiveData(it->second);
      delegate_->searchDidFinishSuccessfully();
    });
  }
  // This start and the local one below call nothing on the delegate; only
  // startSearchWithProcessLib gives an answer.
  void startSearchForFiles(const Value&) override {}
  void startLocalSearch() override {}
  std::uint64_t FileCount() const override { return count_; }
  std::string rootPath() const override { return root_; }
  // Cancelling does not stop the thread, so callbacks may still come after it.
  void cancelSearch() override {}
  void closeFileSearchDBQuery() override {}

 private:
  std::map<std::string, Value> listing_;
  TarselRestoreSearchDelegate* delegate_ = nullptr;
  std::string root_;
  std::uint64_t count_ = 0;
  std::thread t_;
};

class Restore : public ::testing::Test {
 protected:
  // Sets up an online restore into a folder owned by uid 1000. Tests of other kinds override the
  // operation type, the detailed type or both before they run.
  Restore() {
    location = w.root.at("home/anna/Restored");
    fs::create_directories(location);
    // anna's restore location is hers, as the controller makes it; her engine writes there.
    (void)::chown(location.c_str(), 1000, 1000);
    w.data->setOperationType(OnlineRestore);
    w.data->setOperationDetailedType(OnlineRestoreOp);
    w.data->setOperationNameForTrace("OnlineRestore");
    w.data->setRestoreDestinationPath(location);
    w.data->setDestinationForEngine("/");
  }
  // The chosen entries themselves go under "restoreSetSize", as an array and not as a number. The
  // type is set to an online restore here, so a local test must change it on the returned request
  // as well as in the operation data.
  OperationStartRequest request(const Value& set) {
    auto r = test::request();
    r.operationType = OnlineRestore;
    r.mutableData().restoreSetDictionary = Value::makeDictionary({{"restoreSetSize", set}});
    return r;
  }
  // Builds one chosen item. The type is "File" or "Folder"; the tests give folders size 0, since
  // their contents come from a search.
  static Value entry(const std::string& name, const char* type, std::int64_t size) {
    return Value::makeDictionary({{"FileName", Value(name)}, {"FileType", Value(type)}, {"fileSize", Value(size)}});
  }

  ManagersWorld w;
  std::string location;
};

TEST_F(Restore, ChosenFilesAndAListedFolderComeBackByteForByteOwnedByTheUser) {
  w.kovra.addServerFile("alice", "annasmac/docs/a.txt", "alpha");
  w.kovra.addServerFile("alice", "annasmac/docs/deep/b.txt", "bravo-bravo");
  w.kovra.addServerFile("alice", "annasmac/single.txt", "single");
  // Each call makes a new fake with the same table. The key "/annasmac/docs/" ends in a slash
  // although the folder is chosen without one. The middle row, a folder, has neither size nor
  // version, and the sizes 5 and 11 are the lengths of "alpha" and "bravo-bravo".
  auto searches = [](const RestoreSearchContext&) {
    return std::make_unique<FakeSearch>(std::map<std::string, Value>{
        {"/annasmac/docs/",
         Value::makeArray({Value::makeDictionary({{"FileName", Value("/annasmac/docs/a.txt")},
                                                  {"FileSize", Value(5)}, {"VersionInfo", Value(1)}}),
                           Value::makeDictionary({{"FileName", Value("/annasmac/docs/deep/")}}),
                           Value::makeDictionary({{"FileName", Value("/annasmac/docs/deep/b.txt")},
                                                  {"FileSize", Value(11)}, {"VersionInfo", Value(1)}})})}});
  };
  TarselRestoreManager m(w.services(), searches, test::realSpawner());
  w.hookUp(m);
  // A file and a folder in one set make the manager combine a name it already has with names that
  // arrive from a search.
  const Value set = Value::makeArray({entry("/annasmac/single.txt", "File", 6), entry("/annasmac/docs", "Folder", 0)});
  ASSERT_TRUE(w.run(m, request(set)));
  // Status 0 is what these tests expect of a restore that succeeds, 2 of one that ends with a
  // reason and 3 of a cancelled one. The completion count catches a manager that reports its end
  // twice.
  EXPECT_EQ(*w.counting.status, 0);
  EXPECT_EQ(w.counting.completions, 1);
  for (const auto& e : w.counting.errors) ADD_FAILURE() << e.errorDescription();
  // Chosen files come without their folders; a folder keeps its tree.
  EXPECT_EQ(ManagersWorld::contentOf(location + "/single.txt"), "single");
  EXPECT_EQ(ManagersWorld::contentOf(location + "/docs/a.txt"), "alpha");
  EXPECT_EQ(ManagersWorld::contentOf(location + "/docs/deep/b.txt"), "bravo-bravo");
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link here would not pass off its target's owner
  // as its own.
  ASSERT_EQ(::lstat((location + "/docs/deep/b.txt").c_str(), &st), 0);
  // 1000 is the uid the fixture gave the restore folder; a file written under another account
  // would show that account's id.
  EXPECT_EQ(st.st_uid, 1000u);
  // anna's engine is not sent to the daemon's own folder for its temporary files.
  ASSERT_FALSE(w.kovra.invocations().empty());
  // rfind with position 0 is a prefix test: it returns 0 only for an option that begins with
  // "--temp=". The check above keeps this loop from passing with no runs to look at.
  for (const auto& run : w.kovra.invocations())
    for (const auto& option : run["options"].get<std::vector<std::string>>())
      EXPECT_NE(option.rfind("--temp=", 0), 0u) << option;
}

// The daemon's own managers: chosen folders are listed by engine searches,
// one after the other, and restored with their trees.
TEST_F(Restore, ChosenFoldersAreListedByTheEngineSearchAndRestored) {
  w.kovra.addServerFile("alice", "annasmac/docs/a.txt", "alpha");
  w.kovra.addServerFile("alice", "annasmac/docs/deep/b.txt", "bravo-bravo");
  w.kovra.addServerFile("alice", "annasmac/pics/p.jpg", "picture");
  // This file is on the server but outside the chosen folders, so it shows up below if a search or
  // a transfer reaches too far.
  w.kovra.addServerFile("alice", "annasmac/other/not-chosen.txt", "no");
  // No search factory is passed here, unlike in the test above, so the listing comes from the
  // searches the factory itself wires in.
  auto makeManager = coreOperationManagerFactory(w.registry, *w.clock, withSpawner());
  // The request needs a name of its own because the inputs keep only its address; it must last
  // until the run is over.
  const OperationStartRequest start = request(
      Value::makeArray({entry("/annasmac/docs", "Folder", 0), entry("/annasmac/pics", "Folder", 0)}));
  CoreOperationManagerInputs in;
  in.kind = CoreOperationManager::Kind::Restore;
  in.request = &start;
  in.userObject = w.user;
  in.profile = "anna";
  in.operationData = w.data;
  // The factory returns the general manager type. The cast gives null if it made another kind,
  // which the next check turns into a failure before the pointer is used.
  auto m = std::dynamic_pointer_cast<TarselRestoreManager>(makeManager(in, w.services()));
  ASSERT_TRUE(m);
  w.hookUp(*m);
  ASSERT_TRUE(w.run(*m, start));
  EXPECT_EQ(*w.counting.status, 0);
  EXPECT_EQ(w.counting.completions, 1);
  for (const auto& e : w.counting.errors) ADD_FAILURE() << e.errorDescription();
  EXPECT_EQ(ManagersWorld::contentOf(location + "/docs/a.txt"), "alpha");
  EXPECT_EQ(ManagersWorld::contentOf(location + "/docs/deep/b.txt"), "bravo-bravo");
  EXPECT_EQ(ManagersWorld::contentOf(location + "/pics/p.jpg"), "picture");
  EXPECT_FALSE(fs::exists(location + "/other"));
  // One search per folder, each naming its folder; the password only in the argument file.
  std::vector<std::string> searched;
  for (const auto& run : w.kovra.invocations()) {
    const auto options = run["options"].get<std::vector<std::string>>();
    // Engine runs without --search are the transfers, and are skipped.
    if (std::find(options.begin(), options.end(), "--search") == options.end()) continue;
    searched.push_back(options.back());
    // Arguments of a running process can be read by other users of the machine, so the password
    // may appear among the options read from the argument file but not in argv.
    EXPECT_EQ(run["argv"].dump().find("EncodedPasswordSecret"), std::string::npos);
    EXPECT_NE(std::find(options.begin(), options.end(), "--password-file=EncodedPasswordSecret"), options.end());
  }
  // Comparing the whole list checks number and order: a folder searched twice, or pics before
  // docs, would fail.
  EXPECT_EQ(searched, (std::vector<std::string>{"alice@backup.example::home//annasmac/docs/",
                                                "alice@backup.example::home//annasmac/pics/"}));
}

// A local restore lists its folders in the drive's restore database: one
// that cannot be read ends the restore with that reason, not a wait.
TEST_F(Restore, ALocalRestoreWhoseDriveDatabaseCannotBeReadEndsWithThatReason) {
  // The drive folder exists but is left empty, so there is no restore database in it to read.
  const std::string drive = w.root.at("drive");
  fs::create_directories(drive);
  w.data->setOperationType(LocalRestore);
  w.data->setOperationDetailedType(LocalRestoreOp);
  w.data->setLocalBackupDrivePath(drive);
  OperationStartRequest start = request(Value::makeArray({entry("/annasmac/docs", "Folder", 0)}));
  // The helper marked the request as an online restore; it has to match the operation data, which
  // was switched to local above.
  start.operationType = LocalRestore;
  CoreOperationManagerInputs in;
  in.kind = CoreOperationManager::Kind::Restore;
  in.request = &start;
  in.userObject = w.user;
  in.profile = "anna";
  in.operationData = w.data;
  auto m = std::dynamic_pointer_cast<TarselRestoreManager>(coreOperationManagerFactory(w.registry, *w.clock, withSpawner())(in, w.services()));
  ASSERT_TRUE(m);
  w.hookUp(*m);
  ASSERT_TRUE(w.run(*m, start));
  EXPECT_EQ(*w.counting.status, 2);
  // Exactly one completion shows that the failed listing ended the restore instead of leaving it
  // waiting.
  EXPECT_EQ(w.counting.completions, 1);
  ASSERT_TRUE(w.counting.error);
  EXPECT_EQ(w.counting.error->errorDescription(), "Reason: Unable to read the restore database of the drive");
}

TEST_F(Restore, EndsWithTheReasonWhenNothingCanBeRestored) {
  struct Case {
    const char* name;
    Value set;
    const char* reason;
  };
  // The second name steps up twice from one folder and so leaves the root. It is expected to end
  // like the empty set, with nothing to restore. In the third case the fake has no such folder and
  // reports "connection timed out", which must reach the user as "Network is unreachable".
  const Case cases[] = {
      {"empty set", Value::makeArray(), "Reason: There are no files to restore"},
      {"a name that climbs out", Value::makeArray({entry("/annasmac/../../etc/passwd", "File", 1)}),
       "Reason: There are no files to restore"},
      {"a folder the listing cannot reach", Value::makeArray({entry("/annasmac/missing", "Folder", 0)}),
       "Reason: Network is unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's world, so the outcome counters and the three state values in
    // the operation data go back to their starting point before each run. Otherwise a case could
    // be judged by, or begin in, the state its predecessor left.
    w.counting.status.reset();
    w.counting.completions = 0;
    w.data->setOperationCurrentState(0);
    w.data->setEngineFileCreationState(0);
    w.data->setEnginesProcessingState(0);
    TarselRestoreManager m(w.services(),
                           [](const RestoreSearchContext&) {
                             // An empty table makes each search fail, whatever folder it is asked
                             // for.
                             return std::make_unique<FakeSearch>(std::map<std::string, Value>{});
                           },
                           test::realSpawner());
    w.hookUp(m);
    ASSERT_TRUE(w.run(m, request(c.set)));
    EXPECT_EQ(*w.counting.status, 2);
    EXPECT_EQ(w.counting.completions, 1);
    ASSERT_TRUE(w.counting.error);
    EXPECT_EQ(w.counting.error->errorDescription(), c.reason);
  }
}

TEST_F(Restore, SnapshotVersionAndTrashRestoresReachTheEngineWithTheirLinesAndOptions) {
  // The stand-in server keeps a version of a file under the name with its version suffix.
  w.kovra.addServerFile("alice", "annasmac/report.txt_MVVER003", "snapshot three");
  // 105 already has three digits, so it stands in the suffix as it is, while version 3 above is
  // padded to 003.
  w.kovra.addServerFile("alice", "annasmac/report.txt_MVVER105", "version one hundred five");
  w.kovra.addServerFile("alice", "annasmac/trashed.txt", "from the trash");
  // Keep the operation folder: its lists show what the engine was given.
  (void)writePlistFile(w.root.at("var/lib/tarsel/RetainDetails.plist"),
                       Value::makeDictionary({{"ShouldRetainCoreOperationFiles", Value("1")}}));
  struct Case {
    const char* name;
    std::int32_t detailed;
    Value set;
    const char* restored;  // file name in the restore folder
    const char* content;
    const char* listLine;  // the list's only line when the engine ran
    const char* source;    // the argument file's source line
  };
  // Each kind finds its file in its own way. The snapshot takes the version from the entry, where
  // "3" becomes "_MVVER003". The file version has no set at all and relies on the version model
  // filled in below. The trash restore uses the plain name. The version's source ends in "home/",
  // the other two in "home//".
  const Case cases[] = {
      {"snapshot", OnlineRestoreSnapShotOp,
       Value::makeArray({Value::makeDictionary({{"FileName", Value("/annasmac/report.txt")},
                                                {"FileType", Value("File")}, {"fileSize", Value(14)},
                                                {"fileVersion", Value("3")}})}),
       "report.txt_MVVER003", "snapshot three", "/annasmac/report.txt_MVVER003", "alice@backup.example::home//"},
      {"file version", ERestoreVersionOp, Value(), "report.txt_MVVER105", "version one hundred five",
       "/annasmac/report.txt_MVVER105", "alice@backup.example::home/"},
      {"trash", OnlineRestoreTrashOp, Value::makeArray({entry("/annasmac/trashed.txt", "File", 14)}), "trashed.txt",
       "from the trash", "/annasmac/trashed.txt", "alice@backup.example::home//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored files of the case before must go, or they could satisfy the content check. The new
    // folder belongs to the test's own user, so the ownership has to be given again afterwards.
    fs::remove_all(location);
    fs::create_directories(location);
    (void)::chown(location.c_str(), 1000, 1000);
    // Without a fresh log, a case that launched no engine could be checked against the runs of the
    // case before.
    fs::remove(w.kovra.logPath());
    w.openWorldToProfileUser();  // a fresh log anna's engine may add to
    w.counting.status.reset();
    w.counting.completions = 0;
    w.data->setOperationCurrentState(0);
    w.data->setEngineFileCreationState(0);
    w.data->setEnginesProcessingState(0);
    w.data->setOperationDetailedType(OperationDetailedType(c.detailed));
    // The model is changed in place inside the shared operation data, so each case sets the
    // restore type again: 1 for the file version, 0 for the others. The name and version are
    // filled in for each case, but the type is what sets the version restore apart.
    auto version = w.data->versionModel();
    version->setVersionRestoreType(c.detailed == ERestoreVersionOp ? 1 : 0);
    version->setFileName("/annasmac/report.txt");
    version->setVersion(105);
    version->setSize("24");
    version->setMSizeinBytes(24);
    // No search factory is needed, as no case here chooses a folder.
    TarselRestoreManager m(w.services(), nullptr, test::realSpawner());
    w.hookUp(m);
    ASSERT_TRUE(w.run(m, request(c.set)));
    EXPECT_EQ(*w.counting.status, 0);
    for (const auto& e : w.counting.errors) ADD_FAILURE() << e.errorDescription();
    EXPECT_EQ(ManagersWorld::contentOf(location + "/" + c.restored), c.content);
    const std::string folder = m.pathForOperationFolder();
    // The whole list is compared, so a second name in it would fail as surely as a wrong suffix.
    EXPECT_EQ(ManagersWorld::contentOf(folder + "File_0"), c.listLine);
    // What the engine read from its argument file, one option per line.
    const auto runs = w.kovra.invocations();
    ASSERT_FALSE(runs.empty());
    const auto lines = runs.back()["options"].get<std::vector<std::string>>();
    // The checks below index from both ends, lines[3] and the second to last, and need this
    // minimum to stay in range.
    ASSERT_GE(lines.size(), 6u);
    // The argument file ends with the source and then the destination, the same order as the
    // command lines in the engine options test.
    EXPECT_EQ(lines[lines.size() - 2], c.source);
    EXPECT_EQ(lines.back(), location);
    // With this option the file lands directly in the restore folder, which is where the content
    // check above looks, and not under "annasmac/".
    EXPECT_NE(std::find(lines.begin(), lines.end(), "--no-relative"), lines.end());
    if (c.detailed == OnlineRestoreTrashOp) {
      // Index 3 follows --files-from, --o and --e. In a full command line, which begins with the
      // engine's path, the same option is at index 4.
      EXPECT_EQ(lines[3], "--trash");
    }
  }
}

TEST_F(Restore, AStopWhileTheEngineRunsEndsAsCancelledOnce) {
  w.kovra.addServerFile("alice", "annasmac/slow.txt", "slow");
  TarselRestoreManager m(w.services(), nullptr, test::realSpawner());
  w.hookUp(m);
  // The engine is told to hang, so the restore can't finish by itself and the stop has something
  // to interrupt.
  ASSERT_TRUE(w.run(m, request(Value::makeArray({entry("/annasmac/slow.txt", "File", 4)})), "hang-after=0", [&] {
    // Waiting for a launch makes sure the stop meets a running engine and not the preparation
    // before it. A failed ASSERT here leaves only this lambda, not the test.
    ASSERT_TRUE(test::eventually([&] { return m.enginesController().numberOfEnginesLaunched() > 0; }));
    m.cancelOperation();
    // A second cancel and an ejected drive follow the first at once. Only the first may decide the
    // outcome: status 3 and a single completion.
    m.cancelOperation();
    m.localBackupDestinationEjected();
  }));
  EXPECT_EQ(*w.counting.status, 3);
  EXPECT_EQ(w.counting.completions, 1);
}

TEST(RestoreLines, VersionSuffixesAndParentGroups) {
  struct Case {
    std::int64_t version;
    const char* suffix;
  };
  // The number is padded with zeros to three digits: 9 gives "009", 12 gives "012", and 105 needs
  // no padding.
  for (const Case& c : {Case{9, "_MVVER009"}, Case{12, "_MVVER012"}, Case{99, "_MVVER099"}, Case{105, "_MVVER105"}})
    EXPECT_EQ(TarselRestoreProcessesFilesCreator::versionSuffix(c.version), c.suffix) << c.version;
  // Parents /a, /a/b and /a again (sorted order): three groups, two of them for /a.
  const auto groups = TarselRestoreProcessesFilesCreator::parentGroups({"/a/c.txt", "/a/b/x", "/a/a.txt"});
  // Sorting the paths gives /a/a.txt, /a/b/x, /a/c.txt, so the file in /a/b splits the two files
  // of /a. A group holds neighbours with the same parent, and a parent that comes back later
  // starts a new one. The size is asserted first because the lines below index the groups.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_TRUE(groups[0].contains("/a"));
  EXPECT_TRUE(groups[1].contains("/a/b"));
  EXPECT_TRUE(groups[2].contains("/a"));
}

}  // namespace
}  // namespace tarsel
