// The rebuild of an account's plain database from the server's listing: the
// listing file's reading, and whole rebuilds against the stub server's
// listing, presence and delete requests over verified TLS, with the stand-in
// engine fetching the listing file (from its server tree, or from a real
// rsync daemon), real database files and the waits on a virtual clock.
#include <csignal>

#include <sys/stat.h>

#include "daemon/cleanup/EngineSyncSearch.h"
#include "daemon/cleanup/ListingFile.h"
#include "daemon/cleanup/ListingRebuild.h"
#include "daemon/local_database/ldb/LDBDates.h"
#include "foundation/http/WebServiceConfig.h"
#include "tests/support/RealTestSpawner.h"
#include "foundation/utils/MervoExtension.h"
#include "tests/daemon/cleanup/CleanupWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/StubServer.h"
#include "tests/support/TestPki.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- the listing file ----------------------------------------------------------

TEST(ListingFile, HeadersNameTheFolderFromTheirSixthComponent) {
  // Counting the empty part before the leading slash, "/srv/home/a/alice/Users" splits into "",
  // srv, home, a, alice and Users, so the first five parts are dropped and the folder starts at
  // Users. The colon that ends a header is not part of the name. A header with fewer than six
  // parts, even an empty one, gives the account's root "/".
  const std::pair<const char*, const char*> cases[] = {
      {"/srv/home/a/alice/Users/anna/Docs:", "/Users/anna/Docs"},
      {"/srv/home/a/alice/Users:", "/Users"},
      {"/srv/home/a/alice:", "/"},
      {"/srv:", "/"},
      {"", "/"},
  };
  for (const auto& [header, folder] : cases) EXPECT_EQ(ListingFileReader::folderOfHeader(header), folder) << header;
}

// Eight fields come before the name: mode, link count, owner, group, size, date, zone and time.
// The cases move blanks and characters around the border between the time and the name, because
// that is where a plain split on blanks would lose part of a name.
TEST(ListingFile, EntryLinesGiveSizeDateAndTheWholeName) {
  struct Case {
    const char* line;
    // No value means the line must be refused; the size beside it is then not looked at.
    std::optional<std::string> path;
    // Compared as a floating number, since the reader accepts forms such as 1.5e3, which must come
    // out as 1500.
    double size;
  };
  const Case cases[] = {
      {"-rw-r--r-- 1 alice alice 11 2024-03-05 +0000 21:07 report.txt", "/D/report.txt", 11},
      // A name with blanks is rebuilt from every remaining token, empty ones included.
      {"-rw-r--r-- 1 alice alice 5 2024-03-04 +0000 09:15 my  old file.txt", "/D/my  old file.txt", 5},
      // A blank between the time and the name belongs to the name.
      {"-rw-r--r-- 1 alice alice 5 2024-03-04 +0000 09:15  lead.txt", "/D/ lead.txt", 5},
      // A time of eight characters: its last three are the name's first part.
      {"-rw-r--r-- 1 alice alice 7 2024-03-04 +0000 09:15abc", "/D/abc", 7},
      {"-rw-r--r-- 1 alice alice 7 2024-03-04 +0000 09:15abc def", "/D/abc def", 7},
      {"-rw-r--r-- 1 alice alice 1.5e3 2024-03-04 +0000 09:15 big", "/D/big", 1500},
      // Unreadable: no name, too few fields, a size that is no number, a name that is no UTF-8.
      {"-rw-r--r-- 1 alice alice 7 2024-03-04 +0000 09:15", std::nullopt, 0},
      {"-rw-r--r-- 1 alice 7 2024-03-04", std::nullopt, 0},
      {"-rw-r--r-- 1 alice alice seven 2024-03-04 +0000 09:15 x", std::nullopt, 0},
      {"-rw-r--r-- 1 alice alice 7 2024-03-04 +0000 09:15 caf\x8e.txt", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto e = ListingFileReader::entryOfLine("/D", c.line);
    ASSERT_EQ(e.has_value(), c.path.has_value()) << c.line;
    // A refused line has no entry to look into, and the assertion above has already matched that
    // against the expected path.
    if (!e) continue;
    EXPECT_EQ(e->path, *c.path) << c.line;
    EXPECT_EQ(e->size, c.size) << c.line;
    EXPECT_FALSE(e->isFolder);
  }
  // The date is the sixth field alone: zone +0000 and time 21:07 are left out, so rows built from
  // a listing file carry a date of ten characters.
  EXPECT_EQ(ListingFileReader::entryOfLine("/D", "-rw-r--r-- 1 a a 1 2024-03-05 +0000 21:07 r")->date, "2024-03-05");
}

// The entries ("path|date", sorted) of a text fed in chunks of `chunk` bytes,
// and the reader's counts.
struct ReadResult {
  std::vector<std::string> entries;
  std::int64_t unreadable = 0;
  bool invalidAccount = false;
};
// Feeds the text piece by piece and collects whatever the reader hands to its sink. The chunk must
// be above zero, or the loop would stay at the same place for a text that is not empty.
ReadResult readAll(const std::string& text, std::size_t chunk) {
  ReadResult r;
  ListingFileReader reader([&r](std::vector<ListingEntry>&& entries) {
    for (auto& e : entries) r.entries.push_back(e.path + "|" + e.date);
  });
  // substr cuts the last piece short at the end of the text, so a chunk size that does not divide
  // the length is fine.
  for (std::size_t at = 0; at < text.size(); at += chunk) reader.feed(std::string_view(text).substr(at, chunk));
  // A last line without a newline and a last block without its closing empty line are still held
  // by the reader; finish() brings them out, so the counts are read after it.
  reader.finish();
  // Sorted by bytes, so the comparison does not depend on the order in which the reader hands over
  // its folders.
  std::sort(r.entries.begin(), r.entries.end());
  r.unreadable = reader.unreadableLines();
  r.invalidAccount = reader.sawInvalidAccount();
  return r;
}

// The text mixes entries to keep with lines to pass over: a folder, a "total" line, the session
// logs' block, a repeated block and a size that is no number. The sink in readAll just appends, so
// the first Docs block must be held back until it is known whether a later one replaces it.
TEST(ListingFile, ChunksEndingAnywhereReadTheSameEntries) {
  const std::string text =
      "/srv/home/a/alice:\n-rw-r--r-- 1 alice alice 20 2024-03-05 +0000 21:07 filelist.ldb\n\n"
      "/srv/home/a/alice/Users/anna/Docs:\n"
      "-rw-r--r-- 1 alice alice 11 2024-03-05 +0000 21:07 r\xc3\xa9sum\xc3\xa9.txt\n"
      "drwxr-xr-x 2 alice alice 4096 2024-03-01 +0000 10:00 sub\n"
      "total 12\n"
      "-rw-r--r-- 1 alice alice 5 2024-03-04 +0000 09:15 old.txt\n\n"
      "/srv/home/a/alice/backup_restore_logs_do_not_delete/Studio:\n"
      "-rw-r--r-- 1 alice alice 1 2024-03-05 +0000 21:07 session.log\n\n"
      "/srv/home/a/alice/Users/anna/Docs:\n"  // listed again: this block replaces the first
      "-rw-r--r-- 1 alice alice 11 2024-03-06 +0000 21:07 r\xc3\xa9sum\xc3\xa9.txt\n\n"
      "/srv/home/a/alice/Users/anna/Music:\n"
      "-rw-r--r-- 1 alice alice 3 2024-03-07 +0000 08:00 song.mp3\n"
      "-rw-r--r-- 1 alice alice x 2024-03-07 +0000 08:00 broken.mp3";  // no final empty line
  // The byte order puts "/Users" before "/filelist.ldb", as U is 0x55 and f is 0x66. old.txt is
  // missing because it stood only in the first Docs block, and the second block replaces that one
  // as a whole instead of being merged with it.
  const std::vector<std::string> expected = {"/Users/anna/Docs/r\xc3\xa9sum\xc3\xa9.txt|2024-03-06",
                                             "/Users/anna/Music/song.mp3|2024-03-07", "/filelist.ldb|2024-03-05"};
  // Every chunk size, down to one byte, which splits the UTF-8 characters.
  for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(64), text.size()}) {
    const ReadResult r = readAll(text, chunk);
    EXPECT_EQ(r.entries, expected) << "chunk " << chunk;
    // The one unreadable line is broken.mp3 with size "x". The folder, the "total" line and the
    // session log are skipped without being counted as unreadable.
    EXPECT_EQ(r.unreadable, 1);
    EXPECT_FALSE(r.invalidAccount);
  }
}

// One folder of 2500 files is followed by one of a single file, so 2501 entries must pass through
// the sink whatever the batch sizes are.
TEST(ListingFile, ManyLinesAreWrittenInBatchesAndARefusalIsSeen) {
  std::string text = "/srv/home/a/alice/Big:\n";
  for (int i = 0; i < 2500; ++i)
    text += "-rw-r--r-- 1 alice alice 1 2024-03-05 +0000 21:07 f" + std::to_string(i) + "\n";
  text += "\n/srv/home/a/alice/Small:\n-rw-r--r-- 1 alice alice 1 2024-03-05 +0000 21:07 s\n\n";
  std::vector<std::size_t> batches;
  ListingFileReader reader([&](std::vector<ListingEntry>&& entries) { batches.push_back(entries.size()); });
  // Pieces of 16384 bytes end in the middle of lines, so this also checks that a line cut by a
  // piece border is counted once.
  for (std::size_t at = 0; at < text.size(); at += 16384) reader.feed(std::string_view(text).substr(at, 16384));
  reader.finish();
  std::size_t total = 0;
  for (auto n : batches) total += n;
  // The sum is what counts here: a line lost or written twice at a batch border would change it.
  // How many batches there are is left open.
  EXPECT_EQ(total, 2501u);
  EXPECT_EQ(reader.entryLines(), 2501);

  // The refusal text arrives split between its two words, so it has to be recognised on the joined
  // line and not in a single piece.
  ListingFileReader refused([](std::vector<ListingEntry>&&) {});
  refused.feed("Invalid ");
  refused.feed("account.\n");
  refused.finish();
  EXPECT_TRUE(refused.sawInvalidAccount());
}

// The engine's search records: path, size and the modification time in the
// databases' date form; trash, folders, the end record and broken values are
// not entries.
TEST(ListingFile, SearchRecordsGiveEntries) {
  // The name is XML text, so "&amp;" in the record has to become "&" in the path.
  auto e = syncSearchEntry(
      "<item mod_time=\"1709672823\" size=\"2048\" file_ver=\"3\" in_trash=\"0\" fname=\"/Users/anna/a&amp;b.txt\"/>");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, "/Users/anna/a&b.txt");
  EXPECT_EQ(e->size, 2048);
  // Compared through the same function the databases' dates come from, so the test does not fix
  // the text form itself.
  EXPECT_EQ(e->date, ldbdates::describe(1709672823));
  EXPECT_FALSE(e->isFolder);
  // The records are refused for different reasons, in this order: in trash, a folder, the end
  // record, a time that is no number, a negative size, a path without a leading slash, the session
  // logs' folder and a byte that is not valid UTF-8.
  for (const char* line :
       {"<item mod_time=\"1\" size=\"2\" file_ver=\"1\" in_trash=\"1\" fname=\"/in/trash.txt\"/>",
        "<item mod_time=\"1\" size=\"2\" restype=\"D\" fname=\"/a/folder\"/>",
        "<item items_found=\"0\"/>",
        "<item mod_time=\"yesterday\" size=\"2\" file_ver=\"1\" in_trash=\"0\" fname=\"/a.txt\"/>",
        "<item mod_time=\"1\" size=\"-2\" file_ver=\"1\" in_trash=\"0\" fname=\"/a.txt\"/>",
        "<item mod_time=\"1\" size=\"2\" file_ver=\"1\" in_trash=\"0\" fname=\"relative.txt\"/>",
        "<item mod_time=\"1\" size=\"2\" in_trash=\"0\" fname=\"/backup_restore_logs_do_not_delete/s.log\"/>",
        "<item mod_time=\"1\" size=\"2\" in_trash=\"0\" fname=\"/bad\xff.txt\"/>"})
    EXPECT_FALSE(syncSearchEntry(line)) << line;
}

// The second form of a search line has five bracketed fields, with the date first, the size second
// and the path last. The path runs to the final bracket of the line, so a "]" inside a name stays
// part of it, and the date is taken over as written.
TEST(ListingFile, SyncSearchLinesGiveEntries) {
  auto e = syncSearchEntry("[2024-03-05 21:07:03][2048][3][0][/Users/anna/a]b.txt]");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, "/Users/anna/a]b.txt");
  EXPECT_EQ(e->size, 2048);
  EXPECT_EQ(e->date, "2024-03-05 21:07:03");
  // Refused here are a line without brackets, one with three fields, the path "." that does not
  // start at the root, and a path in the session logs' folder.
  for (const char* line : {"total 3", "[1][2][3]", "[d][1][1][0][.]", "[d][1][1][0][/backup_restore_logs_do_not_delete/x]"})
    EXPECT_FALSE(syncSearchEntry(line)) << line;
}

// --- whole rebuilds --------------------------------------------------------------

// The waits of a rebuild on the virtual clock (the database and process work
// around them may take a few virtual moments of their own).
void expectWaited(Clock::Duration elapsed, std::chrono::seconds waits) {
  // The accepted range is from the waits up to 30 seconds more. For three waits of 180 s that is
  // 540 s to just under 570 s, so one wait too many or too few falls outside it.
  EXPECT_GE(elapsed, waits);
  EXPECT_LT(elapsed, waits + 30s);
}

// Six files are listed, and five of them become rows: the two listing files and the three
// documents. The session log is left out. The text ends without the empty line that closes a
// block, so its last block is closed by the end of the file.
constexpr const char* kListing =
    "/srv/home/a/alice:\n"
    "-rw-r--r-- 1 alice alice 20 2024-03-05 +0000 21:07 filelist.ldb\n"
    "-rw-r--r-- 1 alice alice 20 2024-03-05 +0000 21:07 filelist_final.ldb\n\n"
    "/srv/home/a/alice/Users/anna/Docs:\n"
    "-rw-r--r-- 1 alice alice 11 2024-03-05 +0000 21:07 report.txt\n"
    "-rw-r--r-- 1 alice alice 5 2024-03-04 +0000 09:15 it's here.txt\n"
    "-rw-r--r-- 1 alice alice 7 2024-03-04 +0000 09:15 new one.txt\n\n"
    "/srv/home/a/alice/backup_restore_logs_do_not_delete/Studio:\n"
    "-rw-r--r-- 1 alice alice 1 2024-03-05 +0000 21:07 session.log\n";

// Gives a signed-in account "alice" whose requests go to the stub server and whose engine runs are
// real processes. Neither an old database nor a server listing exists at the start: a test asks
// for them with oldDatabase() and serverListing(), then runs a rebuild and compares tableRows(),
// pendingDeletions() or the database's bytes.
class ListingRebuildRun : public CleanupWorld {
 protected:
  // The order matters: the base class makes the members used here, the stub server must be running
  // before its port can go into the account's details, and the sign-in comes after those details
  // are in place.
  void SetUp() override {
    CleanupWorld::SetUp();
    startStubServer();
    root_.setConsoleUser("anna");
    user_->console = "anna";
    ldbFolder_ = root_.at("/var/lib/tarsel/users/alice/LDB");
    fs::create_directories(ldbFolder_);
    // The password holds "&" and "=" so that a request body built without encoding would fall
    // apart into wrong fields. It is stored encrypted, while the server is expected to see the
    // plain text. "Account Type" false selects the rebuild through the listing service; the
    // storage-service tests set it to true.
    state_->mergeDetails("alice", Value::makeDictionary(
                                      {{"User Name", Value("alice")},
                                       {"Password", Value(MervoExtension::encryptedString("se&cret=1"))},
                                       {"WebDAVServer", Value("127.0.0.1:" + std::to_string(stub_->port()))},
                                       {"Server IP", Value("127.0.0.1")},
                                       {"Account Type", Value(false)}}));
    signIn();
  }

  // Expected paths go through the same conversion as the paths in the table, so the tests do not
  // depend on how a name such as "it's here.txt" is written there.
  std::string stored(const std::string& path) { return forms_->ldbAutosyncPathWithString(path, false); }
  std::string master() const { return ldbFolder_ + "/alice.mv"; }
  // The old database: the server's list as the last backups knew it.
  void oldDatabase() {
    // A failed assertion inside plainTable() leaves that helper but not this one, hence the check
    // for a fatal failure before rows are inserted.
    DatabaseHandle h(master(), tarsel::test::realClock());
    plainTable(h);
    if (HasFatalFailure()) return;
    // The values differ from the listing on purpose. report.txt has size 99 here and 11 in
    // kListing, so a result of 99 proves the local columns were carried over. gone.txt is not
    // listed and has to disappear, while the listed "new one.txt" is absent here and has to be
    // added.
    const char* rows[][5] = {
        // path, FILE_LMD, FILE_SIZE, BKSET_LMD, SYNC_DATE
        {"/Users/anna/Docs/report.txt", "local-date", "99", "NA", "2024-03-01 10:00:00 +0000"},
        {"/Users/anna/Docs/it's here.txt", "local-date2", "55", "set-1", "NA"},
        {"/Users/anna/Docs/gone.txt", "d", "1", "set-1", "NA"},
    };
    // The values are bound and not pasted into the statement, so the apostrophe in "it's here.txt"
    // cannot end an SQL string.
    for (const auto& r : rows)
      ASSERT_TRUE(h.executeUpdate("INSERT INTO FILE_TABLE VALUES(?, ?, ?, 'NA', 'NA', 0, ?, ?)",
                                  {SqlValue(stored(r[0])), SqlValue(r[1]), SqlValue(std::stoll(r[2])), SqlValue(r[3]),
                                   SqlValue(r[4])}));
  }
  std::vector<std::string> tableRows() {
    // Each row becomes one text that begins with the path, so the sort is by path first. In SQL,
    // joining with a NULL gives NULL, so the rebuild must write "NA" where nothing is known for
    // these texts to match.
    return DatabaseFixture::rows(master(),
                                 "SELECT FILEPATH || '|' || FILE_LMD || '|' || FILE_SIZE || '|' || BKSET_LMD || '|' || "
                                 "SYNC_DATE FROM FILE_TABLE ORDER BY 1");
  }
  // The listing file where the engine finds it (the account's module).
  void serverListing(const std::string& text) {
    const std::string path = kovra_->serverRoot() + "/alice/mervo/filelist_final.ldb";
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a rebuild can read it.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<Value> requestsTo(const std::string& path) const { return stub_->requestsTo(path); }
  // Pending deletions left for the worker's merge.
  std::vector<std::string> pendingDeletions() {
    // The deletions lie in ".mvt" files beside the master database and not in the master itself.
    // The directory is read in no fixed order, so the collected rows are sorted before they are
    // compared.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ldbFolder_))
      if (e.path().extension() == ".mvt")
        for (auto& r : DatabaseFixture::rows(e.path().string(),
                                             "SELECT FILEPATH FROM FILE_TABLE_TEMP WHERE OPERATION_TYPE = 'DELETE'"))
          out.push_back(r);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The forms and the spawner are passed as plain pointers, so the fixture has to outlive the
  // rebuild that uses them. syncSearch stays unset here; the tests for storage-service accounts
  // fill it in.
  ListingRebuild::Services services() {
    ListingRebuild::Services s;
    s.state = state_;
    s.forms = forms_.get();
    s.spawner = &test::realSpawner();
    return s;
  }
  std::string fileBytes(const std::string& path) { return read(path); }

  std::string ldbFolder_;
};

// Follows one rebuild through its results: the new table, the deletions left for the worker, the
// account's details, the requests sent and the single engine run.
TEST_F(ListingRebuildRun, ACompleteListingReplacesTheDatabaseKeepingWhatIsKnownLocally) {
  oldDatabase();
  serverListing(kListing);
  ListingRebuild rebuild(services());
  EXPECT_EQ(rebuild.performListingUsingCGIScript("alice"), ListingRebuild::Outcome::Replaced);

  // Listed rows only; local columns carried over (the apostrophe's row too); the new one as listed.
  EXPECT_EQ(tableRows(), (std::vector<std::string>{
                             stored("/Users/anna/Docs/it's here.txt") + "|local-date2|55|set-1|NA",
                             stored("/Users/anna/Docs/new one.txt") + "|2024-03-04|7|NA|NA",
                             stored("/Users/anna/Docs/report.txt") + "|local-date|99|NA|2024-03-01 10:00:00 +0000",
                             stored("/filelist.ldb") + "|2024-03-05|20|NA|NA",
                             stored("/filelist_final.ldb") + "|2024-03-05|20|NA|NA",
                         }));
  // The listing files' own entries leave with the worker's next merge.
  EXPECT_EQ(pendingDeletions(), (std::vector<std::string>{stored("/filelist.ldb"), stored("/filelist_final.ldb")}));
  // This flag and the login date are set by a finished rebuild. The failure cases check that the
  // flag is absent after them, since it would hold back the next rebuild.
  EXPECT_TRUE(state_->detailForUser("alice", "Is listing done for recalculate")->asBool());
  EXPECT_TRUE(state_->detailForUser("alice", "Login Date").has_value());
  // The folder with the engine's file list, error file and fetched listing is removed once the
  // rebuild ends.
  EXPECT_FALSE(fs::exists(root_.at("/var/lib/tarsel/LDBListing")));

  // The requests: the server's copies removed before and after, the listing
  // asked for with encoded values, the readiness asked.
  const auto deletes = requestsTo("/cgi-bin/delete_mac_long_1206.cgi");
  // Two requests in all: a listing left from an earlier run must be gone before a new one is asked
  // for, and the new one is removed once it has been used.
  ASSERT_EQ(deletes.size(), 2u);
  for (const Value& d : deletes) {
    EXPECT_EQ(d.stringFor("method"), "POST");
    EXPECT_EQ(d.get("form")->stringFor("password"), "se&cret=1");
    EXPECT_EQ(d.get("form")->stringFor("path1"), "filelist_final.ldb");
    EXPECT_EQ(d.get("form")->stringFor("path2"), "filelist.ldb");
  }
  const auto listing = requestsTo("/cgi-bin/localdb_list_files_server_long.cgi");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].get("form")->stringFor("passwd"), "se&cret=1");
  EXPECT_EQ(listing[0].stringFor("body").find("se&cret"), std::string::npos);  // encoded on the wire
  // At least one request is expected and no exact number, since how often readiness is asked
  // depends on the replies.
  EXPECT_FALSE(requestsTo("/cgi-bin/ldb_file_present.cgi").empty());

  // The engine fetched the one file; the password only in its environment.
  const auto runs = kovra_->invocations();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["env"].value("RSYNC_PASSWORD", ""), "se&cret=1");
  // A process's arguments can be read by other users of the machine, so the password must not show
  // up in them.
  EXPECT_EQ(runs[0]["argv"].dump().find("se&cret"), std::string::npos);
  EXPECT_NE(runs[0]["argv"].dump().find("alice@127.0.0.1::mervo/"), std::string::npos);
  // The rsync daemon test puts a port of its own under "NonSSLPort" in the keys, and the engine
  // then has to follow that one.
  EXPECT_NE(runs[0]["argv"].dump().find("--port=65368"), std::string::npos);
  const std::string folder = root_.at("/var/lib/tarsel/LDBListing");
  // The whole list is compared in order, so a switch added, dropped or moved shows up here. The
  // source names the module alone; the file to fetch comes from the --files-from list, and the
  // last argument is the local file it is written to.
  EXPECT_EQ(optionsOf(runs[0]),
            (std::vector<std::string>{"--compress", "-v", "-t", "--timeout=200", "--port=65368",
                                      "--e=" + folder + "/alice_error.txt", "--progress", "--block-size=30720",
                                      "--files-from=" + folder + "/alice_source.txt",
                                      "--chk-cancel=" + root_.at("/run/tarsel/LDBRSyncCancel"),
                                      "alice@127.0.0.1::mervo/", folder + "/alice_destination.txt"}));
}

// oldDatabase() is not called, so there are no local columns to carry over and the five rows come
// from the listing alone.
TEST_F(ListingRebuildRun, WithNoOldDatabaseTheListingBecomesTheDatabase) {
  serverListing(kListing);
  ListingRebuild rebuild(services());
  EXPECT_EQ(rebuild.performListingUsingCGIScript("alice"), ListingRebuild::Outcome::Replaced);
  EXPECT_EQ(tableRows().size(), 5u);
}

// Every way a rebuild can fall short keeps the old database byte for byte,
// and sets nothing that would stop the next rebuild.
TEST_F(ListingRebuildRun, AnythingShortOfACompleteListingKeepsTheOldDatabase) {
  const Value no = Value::makeDictionary({{"status", Value(200)}, {"body", Value("filelist.ldb:no\n")}});
  const Value drop = Value::makeDictionary({{"action", Value("drop")}});
  // Builds a script of n equal replies, for a server that keeps answering, or failing, in the same
  // way.
  auto times = [](const Value& v, int n) {
    Value::Array a(static_cast<std::size_t>(n), v);
    return Value(a);
  };
  // One way to fall short: arrange() spoils a setup that is otherwise good, and the outcome and
  // the time spent waiting are compared with the values beside it.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ListingRebuild::Outcome outcome;
    // Waits lie between tries, with none after the last one: seven failed listing requests have
    // six gaps of 180 s, which makes 1080 s. A case with 0s must give up without a retry.
    std::chrono::seconds waited;  // on the clock
  };
  const Case cases[] = {
      {"the service refuses the account",
       [&] {
         // This refusal comes from the service itself and ends the rebuild at once as
         // InvalidAccount. The same words inside the fetched file are a later case, with the
         // outcome Incomplete.
         stub_->script("POST", "/cgi-bin/localdb_list_files_server_long.cgi",
                       Value(Value::Array{Value::makeDictionary({{"body", Value("Invalid account.\n")}})}));
       },
       ListingRebuild::Outcome::InvalidAccount, 0s},
      {"the listing request fails seven times",
       [&] { stub_->script("POST", "/cgi-bin/localdb_list_files_server_long.cgi", times(drop, 7)); },
       ListingRebuild::Outcome::NotReady, 6 * 180s},
      {"the listing never starts", [&] { stub_->script("GET", "/cgi-bin/ldb_file_present.cgi", times(no, 6)); },
       ListingRebuild::Outcome::NotReady, 3 * 300s},
      {"the final listing never comes",
       [&] {
         // The first reply says that filelist.ldb is there, which ends the wait for the start. The
         // 25 replies of "no" then use up the wait for the final file, 25 times 300 s or 7500 s.
         Value::Array replies{Value::makeDictionary({{"body", Value("filelist.ldb:yes")}})};
         for (int i = 0; i < 25; ++i) replies.push_back(no);
         stub_->script("GET", "/cgi-bin/ldb_file_present.cgi", Value(replies));
       },
       ListingRebuild::Outcome::NotReady, 25 * 300s},
      {"a reply of \"yes\" alone is not ready",
       [&] {
         // The reply has to name the file as in "filelist.ldb:yes"; a bare "yes" is treated like
         // "no", with the same 900 s of waiting as a listing that does not start.
         stub_->script("GET", "/cgi-bin/ldb_file_present.cgi",
                       times(Value::makeDictionary({{"body", Value("yes")}}), 6));
       },
       ListingRebuild::Outcome::NotReady, 3 * 300s},
      {"the engine finds no listing file", [&] { fs::remove(kovra_->serverRoot() + "/alice/mervo/filelist_final.ldb"); },
       ListingRebuild::Outcome::FetchFailed, 3 * 180s},
      {"the listing file reads Invalid account.", [&] { serverListing("Invalid account.\n"); },
       ListingRebuild::Outcome::Incomplete, 0s},
      {"the listing is empty", [&] { serverListing(""); }, ListingRebuild::Outcome::Incomplete, 0s},
      {"the listing names only the session logs",
       [&] {
         // The file can be read without error, but its one entry is skipped, which leaves nothing
         // to write. An empty result must not replace a filled database.
         serverListing("/srv/home/a/alice/backup_restore_logs_do_not_delete/S:\n"
                       "-rw-r--r-- 1 alice alice 1 2024-03-05 +0000 21:07 s.log\n");
       },
       ListingRebuild::Outcome::Incomplete, 0s},
  };
  // Written once for the whole loop, so the bytes are also compared across cases: a change made by
  // one of them would show in those after it.
  oldDatabase();
  const std::string before = fileBytes(master());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset and the good listing come before arrange(), because a case scripts the stub or
    // overwrites or removes the listing file. In the other order its change would be undone.
    stub_->reset();
    serverListing(kListing);
    c.arrange();
    const auto start = clock_.now();
    ListingRebuild rebuild(services());
    EXPECT_EQ(rebuild.performListingUsingCGIScript("alice"), c.outcome);
    expectWaited(clock_.now() - start, c.waited);
    EXPECT_EQ(fileBytes(master()), before);
    // A failed rebuild must not queue deletions either, as the worker would later apply them to
    // the database that was kept.
    EXPECT_TRUE(pendingDeletions().empty());
    EXPECT_FALSE(state_->detailForUser("alice", "Is listing done for recalculate").has_value());
    EXPECT_FALSE(fs::exists(root_.at("/var/lib/tarsel/LDBListing")));
  }
}

// For these accounts the entries come from a search and not from a listing file. One rebuild
// object is run three times, so a failed run must also leave nothing behind that spoils the next.
TEST_F(ListingRebuildRun, StorageServiceAccountsRebuildFromTheSyncSearchText) {
  oldDatabase();
  state_->setDetailForUser("alice", Value(true), "Account Type");
  auto search = std::make_shared<FakeSyncSearch>();
  ListingRebuild::Services s = services();
  s.syncSearch = search;
  ListingRebuild rebuild(s);
  const std::string before = fileBytes(master());
  EXPECT_EQ(rebuild.performListingUsingCGIScript("alice"), ListingRebuild::Outcome::Incomplete);  // no text
  // There is text this time, but the first line is no entry and the path "." does not start at the
  // root, so the result is still empty and the database stays.
  search->text = "total 2\n[2024-03-06][12][1][0][.]\n";
  EXPECT_EQ(rebuild.performListingUsingCGIScript("alice"), ListingRebuild::Outcome::Incomplete);  // no entry
  EXPECT_EQ(fileBytes(master()), before);

  search->text = "[2024-03-06][12][1][0][/Users/anna/Docs/report.txt]\n[2024-03-06][3][1][0][/Users/anna/Docs/b]c.txt]\n";
  EXPECT_EQ(rebuild.performListingUsingCGIScript("alice"), ListingRebuild::Outcome::Replaced);
  // Checked with an assertion, because back() below needs at least one element.
  ASSERT_FALSE(search->asked.empty());
  for (const auto& [user, root] : search->asked) EXPECT_EQ(user, "alice");
  EXPECT_EQ(search->asked.back().second, "/");
  // report.txt keeps its local size 99 although the search gives 12, as with a listing file. The
  // other two old rows were not found by the search and are gone.
  EXPECT_EQ(tableRows(), (std::vector<std::string>{
                             stored("/Users/anna/Docs/b]c.txt") + "|2024-03-06|3|NA|NA",
                             stored("/Users/anna/Docs/report.txt") + "|local-date|99|NA|2024-03-01 10:00:00 +0000",
                         }));
  EXPECT_TRUE(stub_->requests().array().empty());  // no listing service for these accounts
}

// The search's text reaches the listing line by line; a search that fails or
// gives an unreadable line after thousands of good ones voids the listing
// (rolled back) and the old database stays byte for byte.
TEST_F(ListingRebuildRun, ABadLineOrAFailedSearchLateInTheTextKeepsTheOldDatabase) {
  oldDatabase();
  state_->setDetailForUser("alice", Value(true), "Account Type");
  // 3000 readable records with sizes from 10 to 3009, enough that entries have been taken in long
  // before the bad line or the failure comes.
  std::string good;
  for (int i = 0; i < 3000; ++i)
    good += "<item mod_time=\"1709672823\" size=\"" + std::to_string(10 + i) +
            "\" file_ver=\"1\" in_trash=\"0\" fname=\"/Users/anna/Docs/f" + std::to_string(i) + ".txt\"/>\n";
  struct Case {
    const char* name;
    std::string text;
    // The search delivers its whole text and then reports a failure, so readable text alone is not
    // enough for a replacement.
    bool failsAtEnd;
    // The number of bytes handed over at a time. With 1, line borders and the bytes of one
    // character fall into different pieces.
    std::size_t pieceSize;
  };
  // The byte 0x8E followed by a plain "." is not valid UTF-8. Tested are a bad line with good ones
  // after it, a bad line that has no newline and shows up only at the end of the text, and a
  // failure with no bad line at all.
  const std::vector<Case> cases = {
      {"a line in Mac OS Roman bytes near the end", good + "[2024-03-06][12][1][0][/Users/anna/caf\x8E.txt]\n" + good.substr(0, 300),
       false, 4096},
      {"the same as the very last line, without a newline, one byte a piece",
       good + "[2024-03-06][12][1][0][/Users/anna/caf\x8E.txt]", false, 1},
      {"a search that fails after its whole text", good, true, 4096},
  };
  const std::string before = fileBytes(master());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto search = std::make_shared<FakeSyncSearch>();
    search->text = c.text;
    search->failsAtEnd = c.failsAtEnd;
    search->pieceSize = c.pieceSize;
    ListingRebuild::Services s = services();
    s.syncSearch = search;
    ListingRebuild rebuild(s);
    EXPECT_EQ(rebuild.performListingUsingCGIScript("alice"), ListingRebuild::Outcome::Incomplete);
    EXPECT_TRUE(fileBytes(master()) == before);
    EXPECT_FALSE(state_->detailForUser("alice", "Is listing done for recalculate").has_value());
  }

  // The same text whole and readable, one byte a piece: every line arrives.
  auto search = std::make_shared<FakeSyncSearch>();
  // The counterpart to the failures above: the same records in the smallest pieces must succeed,
  // which shows that those refusals came from the bad line or the failure and not from the amount
  // of text.
  search->text = good;
  search->pieceSize = 1;
  ListingRebuild::Services s = services();
  s.syncSearch = search;
  ListingRebuild rebuild(s);
  EXPECT_EQ(rebuild.performListingUsingCGIScript("alice"), ListingRebuild::Outcome::Replaced);
  // One row for each record. The three old rows have other names, so none of them remains.
  EXPECT_EQ(tableRows().size(), 3000u);
}

// The listing of a storage-service account's root comes from the engine's
// search of the account's folder on the server (the stand-in's tree), run
// with the rights of the console user and the account's sign-in; a search
// that fails keeps the database.
TEST_F(ListingRebuildRun, StorageServiceAccountsRebuildFromTheEngineSearchOfTheirRoot) {
  // The console user changes from "anna" to "ben" with user and group id 1000, so the engine has
  // an account of its own to run as when the tests run as root.
  root_.addUser("ben", 1000, 1000);
  root_.setConsoleUser("ben");
  user_->console = "ben";
  const std::string benSupport = root_.at("/home/ben/.local/share/tarsel");
  // The sign-in is read from the console user's own folder. "alice" leads to "server.example",
  // which appears again in the engine's address further down, and the encrypted password becomes
  // "enc-pass-1".
  writePlist(benSupport + "/LastUserLoginDetails.plist",
             Value::makeDictionary({{"Username", Value("alice")}, {"alice", Value("server.example")}}));
  writePlist(benSupport + "/alice/LoginDetails.plist",
             Value::makeDictionary({{"EPassword", Value(MervoExtension::encryptedString("enc-pass-1"))}}));
  // The files were written by the user running the tests, so they are handed to ben. The iterator
  // does not visit the folder it starts from, which is why that one is changed separately. The
  // results are ignored, since changing an owner fails without root rights.
  for (const auto& e : fs::recursive_directory_iterator(root_.at("/home/ben"))) (void)::lchown(e.path().c_str(), 1000, 1000);
  (void)::lchown(root_.at("/home/ben").c_str(), 1000, 1000);
  oldDatabase();
  state_->setDetailForUser("alice", Value(true), "Account Type");
  // The second name holds "]" and "&", which have a meaning in the bracketed and the XML form of a
  // search record; both must come through unchanged.
  const std::string a = "/Users/ben/Docs/report.txt", b = "/Users/ben/Docs/b]c & d.txt";
  kovra_->addServerFile("alice", a, "eleven char");
  kovra_->addServerFile("alice", b, "abc");
  // The modification times are set by hand because the engine reports them and they become the
  // dates of the rows below.
  for (const auto& [path, seconds] : {std::pair{a, 1709672823L}, std::pair{b, 1709500000L}}) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, serverCopy(path).c_str(), times, 0), 0);
  }
  // The engine runs as user 1000 and has to be able to pass through the test's root folder to
  // reach its files.
  fs::permissions(root_.path(), fs::perms(0755));
  kovra_->openTo(1000, 1000);

  // With defaultKey off the engine gets a key file of its own, which brings --pvt-key into its
  // options and lets the test count the file's removals.
  auto keys = std::make_shared<FakeEngineKeys>();
  keys->defaultKey = false;
  keys->keyFile = root_.at("/var/lib/tarsel/users/alice/session.key");
  auto accounts = std::make_shared<FakeCleanupAccounts>();
  CleanupServices cleanup;
  cleanup.state = state_;
  cleanup.forms = forms_.get();
  cleanup.keys = keys;
  cleanup.accounts = accounts;
  cleanup.spawner = &test::realSpawner();
  ListingRebuild::Services s = services();
  s.syncSearch = std::make_shared<EngineSyncSearch>(cleanup);
  ListingRebuild rebuild(s);

  // The server refuses the search: nothing changes.
  const std::string before = fileBytes(master());
  // The fault stays set for the engine runs that follow until exportToProcess() is called again,
  // so it has to be cleared before the run that should succeed.
  kovra_->exportToProcess("critical");
  EXPECT_EQ(rebuild.performListingUsingCGIScript("alice"), ListingRebuild::Outcome::Incomplete);
  EXPECT_TRUE(fileBytes(master()) == before);
  // Thousands of records, then one whose name is not UTF-8; an engine that
  // fails or dies without a word after thousands of records: nothing changes.
  for (const char* faults : {"emit=3000;invalid-utf8", "emit=3000;exit=1", "emit=3000;crash-after=1000"}) {
    kovra_->exportToProcess(faults);
    EXPECT_EQ(rebuild.performListingUsingCGIScript("alice"), ListingRebuild::Outcome::Incomplete) << faults;
    EXPECT_TRUE(fileBytes(master()) == before) << faults;
  }
  kovra_->exportToProcess();

  EXPECT_EQ(rebuild.performListingUsingCGIScript("alice"), ListingRebuild::Outcome::Replaced);
  // The sizes are the lengths of the contents, 11 for "eleven char" and 3 for "abc". The old rows
  // lie under /Users/anna, so none matches by path and the local columns stay "NA".
  EXPECT_EQ(tableRows(), (std::vector<std::string>{
                             stored(b) + "|" + ldbdates::describe(1709500000) + "|3|NA|NA",
                             stored(a) + "|" + ldbdates::describe(1709672823) + "|11|NA|NA",
                         }));
  const auto runs = kovra_->invocations();
  ASSERT_FALSE(runs.empty());
  const auto& run = runs.back();
  EXPECT_EQ(run.value("mode", ""), "search");
  // Changing to another user needs root rights, so the user id is checked just when the tests have
  // them.
  if (::geteuid() == 0) {
    EXPECT_EQ(run.value("uid", -1), 1000) << "the console user's rights";
  }
  const auto options = optionsOf(run);
  EXPECT_EQ(options.back(), "alice@server.example::home//");
  EXPECT_EQ(options, (std::vector<std::string>{"--timeout=900", "--case", "--xml-output", "--encode", "--search",
                                               "--proxy=", "--password-file=enc-pass-1", "--pvt-key=" + keys->keyFile,
                                               "--port=443", "alice@server.example::home//"}));
  for (const char* option : {"--search", "--port=443", "--password-file=enc-pass-1"})
    EXPECT_NE(std::find(options.begin(), options.end(), option), options.end()) << option;
  EXPECT_NE(std::find(options.begin(), options.end(), "--pvt-key=" + keys->keyFile), options.end());
  EXPECT_EQ(run["argv"].dump().find("enc-pass-1"), std::string::npos) << "the password only in the argument file";
  // Five runs: one refused search, three with faults and the one that succeeded. The key file must
  // be removed after the failed ones too.
  EXPECT_EQ(keys->removed, std::vector<std::string>(5, keys->keyFile)) << "the key file goes after every run";
}

// --- the fetch from a real rsync daemon ---------------------------------------------

TEST_F(ListingRebuildRun, TheListingFileComesFromARealRsyncDaemon) {
  if (getuid() != 0 || !fs::exists("/usr/bin/rsync")) GTEST_SKIP() << "needs root and rsync (scripts/install-deps.sh)";
  // The daemon: module "mervo" holding the listing, the account's password required.
  const std::string dir = root_.at("/tmp/rsyncd");
  fs::create_directories(dir + "/mervo");
  std::ofstream(dir + "/mervo/filelist_final.ldb") << kListing;
  std::ofstream(dir + "/secrets") << "alice:se&cret=1\n";
  // With its default settings the rsync daemon refuses a secrets file that other users can read,
  // so the rights are cut down to the owner.
  fs::permissions(dir + "/secrets", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(dir + "/rsyncd.conf") << "use chroot = no\n[mervo]\n  path = " << dir
                                      << "/mervo\n  read only = yes\n  auth users = alice\n  secrets file = " << dir
                                      << "/secrets\n  uid = root\n  gid = root\n";
  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  SpawnRequest r;
  r.executable = "/usr/bin/rsync";
  // --no-detach keeps the daemon as our own child process; otherwise it would go to the background
  // and the kill at the end would miss it.
  r.arguments = {"--daemon", "--no-detach", "--address=127.0.0.1", "--port=" + std::to_string(port),
                 "--config=" + dir + "/rsyncd.conf"};
  auto spawned = test::realSpawner().spawn(r);
  ASSERT_TRUE(spawned.isOk());
  std::unique_ptr<ChildProcess> daemon = std::move(spawned).value();
  // Stops the daemon on whatever way the test is left, a failed assertion included, and waits so
  // that no process stays behind. It is declared after the daemon's pointer and is therefore
  // destroyed first, while its reference still holds.
  struct End {
    ChildProcess& p;
    ~End() {
      (void)p.kill(SIGTERM);
      p.waitForExit();
    }
  } end{*daemon};
  // Spawning returns before the daemon accepts connections. A fetch started too early would fail
  // and go into the 180 s waits.
  ASSERT_TRUE(eventually([&] { return isListeningOnLoopback(port); }, std::chrono::seconds(10)));

  keys_->values["NonSSLPort"] = std::to_string(port);
  ::setenv("KOVRA_RSYNC_DAEMON", "1", 1);
  oldDatabase();
  ListingRebuild rebuild(services());
  // Kept in a variable so that the environment setting is taken back before the checks. The
  // setting is needed during the call, since the engine inherits it.
  const auto outcome = rebuild.performListingUsingCGIScript("alice");
  ::unsetenv("KOVRA_RSYNC_DAEMON");
  EXPECT_EQ(outcome, ListingRebuild::Outcome::Replaced);
  EXPECT_EQ(tableRows().size(), 5u);
  EXPECT_FALSE(fs::exists(kovra_->serverRoot() + "/alice/mervo/filelist_final.ldb"));  // not the stand-in's tree

  // A wrong password: the daemon refuses, four tries 180 s apart, the database stays.
  const std::string before = fileBytes(master());
  // Only the stored password changes; the daemon still expects the old one. The database now holds
  // the five rows of the rebuild above, and those bytes are what must survive.
  state_->setDetailForUser("alice", Value(MervoExtension::encryptedString("wrong")), "Password");
  ::setenv("KOVRA_RSYNC_DAEMON", "1", 1);
  const auto start = clock_.now();
  EXPECT_EQ(rebuild.performListingUsingCGIScript("alice"), ListingRebuild::Outcome::FetchFailed);
  ::unsetenv("KOVRA_RSYNC_DAEMON");
  // Four tries have three gaps of 180 s, so 540 s on the clock.
  expectWaited(clock_.now() - start, 3 * 180s);
  EXPECT_EQ(fileBytes(master()), before);
}

}  // namespace
}  // namespace tarsel::test
