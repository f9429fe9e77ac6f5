/*
 * Exercises the session logs of backup operations, from the first line written to the upload of
 * the result. A controller is given a session path, appends lines to a text file named after the
 * virtual clock, and then sends that text together with the day's XML records. The world records
 * each request and its file list, keeps what arrived under a server folder, and can make a
 * transfer fail with a chosen message. The tests pin down file names, line endings, list order,
 * what is kept after a failure, and who may read the files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/core/accounts/AccountUserRights.h"
#include "daemon/schedule_logs/logs/ClientOnlineLogController.h"
#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "daemon/schedule_logs/reports/RemoteFolderName.h"
#include "foundation/keys/UserStateFolder.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/schedule_logs/SessionUploadWorld.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lists files and subfolders alike. Directory order is unspecified, so the names are sorted to
// compare with fixed lists; a folder that can't be opened gives an empty list instead of an
// exception.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SessionLogController, SessionFileNamesAndLineEndingsOfTheTwoKinds) {
  // Names start with the date, month first, followed by the full time: 21:07:03 on March 5 gives
  // 03052024210703. Continuous protection uses the fixed 00-00-00, so its sessions of one day
  // share a name. The kinds differ on a line that already ends in a line feed: "two\n" gains just
  // a carriage return in the client kind, but a full "\r\n" in the shared one.
  struct Case {
    bool shared;
    bool cdp;
    std::string file;
    std::string text;
  } cases[] = {
      {false, false, "03-05-2024_03052024210703.txt", "one\r\ntwo\n\r"},
      {false, true, "03-05-2024_00-00-00.txt", "one\r\ntwo\n\r"},
      {true, false, "03-05-2024_03052024210703.txt", "one\r\ntwo\n\r\n"},
  };
  for (const auto& c : cases) {
    // A new world for each case, since two cases expect the same file name and would otherwise get
    // in each other's way.
    test::SessionUploadWorld world;
    std::shared_ptr<SessionLogController> logs;
    if (c.shared) logs = OnlineLogController::make(world.services());
    else logs = ClientOnlineLogController::make(world.services());
    // Without a session path the line is discarded, not held back: the text compared below begins
    // with "one".
    logs->AppendOperationMessage("dropped: no session folder yet");
    EXPECT_EQ(logs->OperationSessionFile(), "");
    logs->SetSessionPath(world.root.at("up/SessionUpload/Int"));
    logs->setIsCDP(c.cdp);
    logs->AppendOperationMessage("one");
    logs->AppendOperationMessage("two\n");
    EXPECT_EQ(logs->OperationSessionFile(), world.root.at("up/SessionUpload/Int/" + c.file));
    EXPECT_EQ(world.root.readFile("up/SessionUpload/Int/" + c.file), c.text) << c.file;
  }
}

TEST(SessionLogController, TwoOperationsInOneSecondNeverShareAFile) {
  test::SessionUploadWorld world;
  auto a = ClientOnlineLogController::make(world.services());
  auto b = ClientOnlineLogController::make(world.services());
  // Both controllers get the same folder and the clock stands still, so their names would be
  // identical. The second writer has to notice the existing file and add "-1".
  for (auto* logs : {a.get(), b.get()}) logs->SetSessionPath(world.root.at("up/SessionUpload/Int"));
  a->AppendOperationMessage("first");
  b->AppendOperationMessage("second");
  EXPECT_NE(a->OperationSessionFile(), b->OperationSessionFile());
  EXPECT_EQ(world.root.readFile("up/SessionUpload/Int/03-05-2024_03052024210703.txt"), "first\r\n");
  EXPECT_EQ(world.root.readFile("up/SessionUpload/Int/03-05-2024_03052024210703-1.txt"), "second\r\n");
}

TEST(SessionLogController, StaleFilesOfEarlierDaysLeaveTheUploadFolder) {
  test::SessionUploadWorld world;
  // A mix of names to sort out. The XML and continuous log of March 4 must go, and so must
  // SystemInfoUpdate.txt and Studio.xml, while today's continuous log and the two bookkeeping
  // files stay.
  for (const char* name : {"03-04-2024_03042024100000.xml", "BackupTime.txt", "FileCountInfo.plist",
                           "03052024_cdplogs.txt", "03042024_cdplogs.txt", "SystemInfoUpdate.txt", "Studio.xml"})
    world.root.writeFile(std::string("up/") + name, "x");
  fs::create_directories(world.root.at("up/FailedUploads"));
  auto logs = ClientOnlineLogController::make(world.services());
  // No day file of today exists, so a name is made from the current time. The call returns a bare
  // name and creates nothing, as the listing below shows.
  EXPECT_EQ(logs->SessionFile(world.root.at("up")), "03-05-2024_03052024210703.xml");
  EXPECT_EQ(namesIn(world.root.at("up")),
            (std::vector<std::string>{"03052024_cdplogs.txt", "BackupTime.txt", "FailedUploads",
                                      "FileCountInfo.plist"}));
  world.root.writeFile("up/03-05-2024_03052024080000.xml", "<record/>");
  // A day file from 08:00:00 now exists, so its name is returned instead of one for 21:07:03. This
  // is how the uploads of a day end up in one file.
  EXPECT_EQ(logs->SessionFile(world.root.at("up")), "03-05-2024_03052024080000.xml");
}

TEST(SessionLogController, AnUploadSendsTheDayFileAndTheSessionTextAndCleansUp) {
  test::SessionUploadWorld world;
  auto logs = ClientOnlineLogController::make(world.services());
  logs->SetSessionPath(world.root.at("acct/SessionUpload/Int"));
  logs->setProfileName("alice");
  logs->SetUserName("acct");
  logs->AppendOperationMessage("Backup set content:");
  const std::string up = world.root.at("acct/SessionUpload/Studio") + "/";
  // The last part of the server path moves into the list: the request targets the parent folder,
  // and each entry begins with "/Studio/". The texts go one level deeper, into log.
  logs->AppendMessageSessionUpload(std::string("<record>1</record>\n"), up, "/backup_restore_logs_do_not_delete/Studio");
  ASSERT_EQ(world.requests.size(), 1u);
  const auto& r = world.requests[0];
  EXPECT_EQ(r.serverPath, "/backup_restore_logs_do_not_delete/");
  EXPECT_EQ(r.portOption, "--port=8443");
  EXPECT_EQ(r.userName, "acct");
  EXPECT_EQ(world.lists[0],
            "/Studio/03-05-2024_03052024210703.xml\n/Studio/log/03-05-2024_03052024210703.txt\n");
  // The bare record is wrapped in an XML header and a records element, so the file is a complete
  // document after each upload.
  EXPECT_EQ(world.server("backup_restore_logs_do_not_delete/Studio/03-05-2024_03052024210703.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><records><record>1</record>\n</records>");
  EXPECT_EQ(world.server("backup_restore_logs_do_not_delete/Studio/log/03-05-2024_03052024210703.txt"),
            "Backup set content:\r\n");
  // The staging folder went; the day file stays for the day's next upload.
  EXPECT_EQ(namesIn(up), (std::vector<std::string>{"03-05-2024_03052024210703.xml"}));
  // The name is cleared once the text has been sent, so a later upload doesn't list a file that is
  // gone.
  EXPECT_EQ(logs->OperationSessionFile(), "");
  struct stat st {};
  ASSERT_EQ(::stat(up.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the day file names the user's files: root's folder alone";

  // A later upload of the day sends both records, without a session file of its own.
  world.clock->advance(3600s);
  // The clock is an hour further on, but the day file keeps its first name. The new record goes in
  // before the closing tag, after the earlier one.
  logs->AppendMessageSessionUpload(std::string("<record>2</record>\n"), up, "/backup_restore_logs_do_not_delete/Studio");
  // No line was appended since the last upload, so the list is the day file alone, without a line
  // break at its end.
  EXPECT_EQ(world.lists[1], "/Studio/03-05-2024_03052024210703.xml");
  EXPECT_EQ(world.server("backup_restore_logs_do_not_delete/Studio/03-05-2024_03052024210703.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><records><record>1</record>\n<record>2</record>\n</records>");
  // Without a record and without a day file nothing goes out.
  auto other = ClientOnlineLogController::make(world.services());
  // A missing record differs from an empty one: with nullopt and no day file in the folder there
  // is nothing to send, and the request count stays at two.
  other->AppendMessageSessionUpload(std::nullopt, world.root.at("acct/SessionUpload/Empty/"),
                                    "/backup_restore_logs_do_not_delete/Empty");
  EXPECT_EQ(world.requests.size(), 2u);
}

// An upload for an account that no one local user holds (no profile bound to
// it) is never started with the daemon's own rights: it is not started at all.
TEST(SessionLogController, AnUploadForAnAccountWithNoOneBoundUserIsNotStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "a daemon that is not root runs everything with its own rights";
  test::SessionUploadWorld world;
  SessionLogController::Services services = world.services();
  // Replaces the world's rights with the real lookup by profile. This test binds no profile to
  // acct, so no user can be found to run the transfer as.
  services.rights = std::make_shared<ProfileAccountUserRights>(std::make_shared<RealAccounts>(),
                                                               world.root.at("ProfileAccounts.plist"));
  auto logs = ClientOnlineLogController::make(services);
  logs->SetSessionPath(world.root.at("acct/SessionUpload/Int"));
  logs->SetUserName("acct");
  logs->AppendOperationMessage("Backup set content:");
  const std::string up = world.root.at("acct/SessionUpload/Studio") + "/";
  // There is both a record and a session text to send, so the empty request list below comes from
  // the missing user and not from a lack of content.
  logs->AppendMessageSessionUpload(std::string("<record>1</record>\n"), up, "/backup_restore_logs_do_not_delete/Studio");
  EXPECT_TRUE(world.requests.empty());
}

TEST(SessionLogController, ANetworkFailureKeepsTheSessionFileForTheNextUpload) {
  // The message decides whether a text is kept. The two password cases differ just in the capital
  // P, so that comparison is case-sensitive; a vanished file isn't a reason to retry.
  struct Case {
    std::string fault;
    bool kept;
  } cases[] = {{"rsync error: NETWORK IS DOWN (code 10)", true},
               {"@ERROR: password mismatch", true},
               {"@ERROR: Password mismatch", false},
               {"file has vanished", false}};
  for (const auto& c : cases) {
    test::SessionUploadWorld world;
    const std::string up = world.root.at("acct/SessionUpload/Studio") + "/";
    auto first = ClientOnlineLogController::make(world.services());
    first->SetSessionPath(world.root.at("acct/SessionUpload/Int"));
    first->AppendOperationMessage("first session");
    world.fault = c.fault;
    first->AppendMessageSessionUpload(std::string("<record/>"), up, "/backup_restore_logs_do_not_delete/Studio");
    EXPECT_EQ(first->errorString(), c.fault);
    // A kept text moves to FailedUploads inside the upload folder, where the next controller finds
    // it without knowing anything of the first.
    EXPECT_EQ(world.root.exists("acct/SessionUpload/Studio/FailedUploads/03-05-2024_03052024210703.txt"), c.kept)
        << c.fault;

    world.fault.clear();
    // Sixty seconds later the second text is named 210803 instead of 210703, so the two can be
    // told apart in the list.
    world.clock->advance(60s);
    auto second = ClientOnlineLogController::make(world.services());
    second->SetSessionPath(world.root.at("acct/SessionUpload/Int"));
    second->AppendOperationMessage("second session");
    second->AppendMessageSessionUpload(std::string("<record/>"), up, "/backup_restore_logs_do_not_delete/Studio");
    // The day file still has the first session's time, because it outlives a failed upload. The
    // new text comes next and the kept one last.
    const std::string expected = c.kept ? "/Studio/03-05-2024_03052024210703.xml\n/Studio/log/"
                                          "03-05-2024_03052024210803.txt\n/Studio/log/03-05-2024_03052024210703.txt\n"
                                        : "/Studio/03-05-2024_03052024210703.xml\n/Studio/log/"
                                          "03-05-2024_03052024210803.txt\n";
    EXPECT_EQ(world.lists[1], expected) << c.fault;
    // When the text wasn't kept, the next upload has nothing left of it to send, so it never
    // reaches the server.
    EXPECT_EQ(world.root.exists("server/backup_restore_logs_do_not_delete/Studio/log/03-05-2024_03052024210703.txt"),
              c.kept);
    // The folder goes once its contents have been delivered, and in the other cases it must not be
    // there either.
    EXPECT_FALSE(world.root.exists("acct/SessionUpload/Studio/FailedUploads"));
  }
}

TEST(SessionLogController, AKeptTextAndTheNextTextOfTheSameSecondBothArrive) {
  // Session texts are named to the second: the next operation's text can take
  // the name of the text a failed upload kept, and neither may replace the other.
  test::SessionUploadWorld world;
  const std::string up = world.root.at("acct/SessionUpload/Studio") + "/";
  auto first = ClientOnlineLogController::make(world.services());
  first->SetSessionPath(world.root.at("acct/SessionUpload/Int"));
  first->AppendOperationMessage("first session");
  world.fault = "rsync error: NETWORK IS DOWN (code 10)";
  first->AppendMessageSessionUpload(std::string("<record/>"), up, "/backup_restore_logs_do_not_delete/Studio");
  ASSERT_TRUE(world.root.exists("acct/SessionUpload/Studio/FailedUploads/03-05-2024_03052024210703.txt"));

  world.fault.clear();
  auto second = ClientOnlineLogController::make(world.services());
  second->SetSessionPath(world.root.at("acct/SessionUpload/Int"));
  second->AppendOperationMessage("second session");
  // The clock hasn't moved, but the first text has left the Int folder, so the plain name is free
  // again and no "-1" is added yet. The clash appears only when both texts meet in the upload.
  EXPECT_EQ(second->OperationSessionFile(), world.root.at("acct/SessionUpload/Int/03-05-2024_03052024210703.txt"));
  second->AppendMessageSessionUpload(std::string("<record/>"), up, "/backup_restore_logs_do_not_delete/Studio");
  ASSERT_EQ(world.lists.size(), 2u);
  // The kept text holds on to its name and the newer one gives way with "-1", although the newer
  // one is listed first.
  EXPECT_EQ(world.lists[1],
            "/Studio/03-05-2024_03052024210703.xml\n/Studio/log/03-05-2024_03052024210703-1.txt\n"
            "/Studio/log/03-05-2024_03052024210703.txt\n");
  const std::string log = "backup_restore_logs_do_not_delete/Studio/log/";
  // Reading both contents back catches a swap as well as an overwrite, which the names in the list
  // wouldn't show.
  EXPECT_EQ(world.server(log + "03-05-2024_03052024210703.txt"), "first session\r\n");
  EXPECT_EQ(world.server(log + "03-05-2024_03052024210703-1.txt"), "second session\r\n");
  EXPECT_FALSE(world.root.exists("acct/SessionUpload/Studio/FailedUploads"));
}

TEST(SessionLogController, TheSharedControllerListsWithoutAFinalLineBreakAndNeverRequeues) {
  test::SessionUploadWorld world;
  auto shared = OnlineLogController::make(world.services());
  shared->SetSessionPath(world.root.at("acct/SessionUpload/Sch"));
  shared->AppendOperationMessage("cleanup");
  world.fault = "Network is down";
  // The server path ends in a slash here, unlike in the client tests, and the list entries still
  // begin with a single "/Studio/".
  shared->withFlow([&](OnlineLogController& c) {
    c.AppendMessageSessionUpload(std::string("<record/>"), world.root.at("acct/SessionUpload/Studio/"),
                                 "/backup_restore_logs_do_not_delete/Studio/");
  });
  // The same two entries as a client upload would list, but with no line break after the last. The
  // text isn't kept afterwards, even though the fault is a network one.
  EXPECT_EQ(world.lists[0], "/Studio/03-05-2024_03052024210703.xml\n/Studio/log/03-05-2024_03052024210703.txt");
  EXPECT_FALSE(world.root.exists("acct/SessionUpload/Studio/FailedUploads"));
}

TEST(SessionLogController, ContinuousSessionsGatherInTheDayLogNewestFirst) {
  test::SessionUploadWorld world;
  world.root.writeFile("up/03042024_cdplogs.txt", "yesterday");
  const std::string up = world.root.at("up") + "/";
  // Each round is a separate operation with its own controller, so the order of sessions has to
  // come from the day log on disk.
  for (const char* text : {"first", "second"}) {
    auto logs = ClientOnlineLogController::make(world.services());
    logs->SetSessionPath(world.root.at("int"));
    logs->setIsCDP(true);
    logs->setCdpcompllog("done");
    logs->AppendOperationMessage(text);
    logs->AppendMessageSessionUpload(std::string("<record/>"), up, "/backup_restore_logs_do_not_delete/Studio");
  }
  EXPECT_FALSE(world.root.exists("up/03042024_cdplogs.txt"));
  // Each session is its text followed by the completion line, "second\r\ndone". The newer one is
  // put in front with a line feed between them, and yesterday's log is removed on the way.
  EXPECT_EQ(world.root.readFile("up/03052024_cdplogs.txt"), "second\r\ndone\nfirst\r\ndone");
  // The server copy has the fixed continuous name, so the second upload replaces the first with
  // the fuller log.
  EXPECT_EQ(world.server("backup_restore_logs_do_not_delete/Studio/log/03-05-2024_00-00-00.txt"),
            "second\r\ndone\nfirst\r\ndone");
}

TEST(SessionLogController, SuccessLinesLeaveExactlyAndAtOnce) {
  test::SessionUploadWorld world;
  auto logs = ClientOnlineLogController::make(world.services());
  logs->SetSessionPath(world.root.at("int"));
  // "/a" is a prefix of "/a.txt", so a removal that compared only the start of the path would take
  // one line too many.
  for (const char* name : {"/a", "/a.txt", "/b"})
    logs->AppendOperationMessage(std::string("[03-05-2024 21:07:03] File: ") + name + " File size: 1 bytes");
  logs->removeSuccessFileEntries({"/a", "/b"});
  EXPECT_EQ(world.root.readFile("int/03-05-2024_03052024210703.txt"),
            "[03-05-2024 21:07:03] File: /a.txt File size: 1 bytes\r\n");
  // The rewrite must leave no temporary file behind in the session folder.
  EXPECT_EQ(namesIn(world.root.at("int")), (std::vector<std::string>{"03-05-2024_03052024210703.txt"}));
}

// Lines always go to the file at the session path, whatever happened to the
// file between two lines.
TEST(SessionLogController, EachLineLandsInTheFileAtTheSessionPath) {
  test::SessionUploadWorld world;
  auto logs = ClientOnlineLogController::make(world.services());
  logs->SetSessionPath(world.root.at("int"));
  const std::string name = "int/03-05-2024_03052024210703.txt";
  logs->AppendOperationMessage("[03-05-2024 21:07:03] File: /a File size: 1 bytes");
  logs->AppendOperationMessage("[03-05-2024 21:07:03] File: /b File size: 1 bytes");
  // Replaced whole by another writer.
  logs->removeSuccessFileEntries({"/a"});
  // A file handle kept open from the earlier lines would still point to the replaced file, and
  // this line would be lost.
  logs->AppendOperationMessage("after the rewrite");
  EXPECT_EQ(world.root.readFile(name), "[03-05-2024 21:07:03] File: /b File size: 1 bytes\r\nafter the rewrite\r\n");
  // Opened up to others: the next line closes it again.
  ASSERT_EQ(::chmod(world.root.at(name).c_str(), 0644), 0);
  // Appending also restores the private mode, so a file loosened to 0644 doesn't stay readable
  // while more names are added.
  logs->AppendOperationMessage("mode");
  struct stat st {};
  ASSERT_EQ(::stat(world.root.at(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Removed: the next line makes it again.
  fs::remove(world.root.at(name));
  logs->AppendOperationMessage("again");
  EXPECT_EQ(world.root.readFile(name), "again\r\n");
  // Another session file named: the lines go there.
  logs->SetOperationSessionFile(world.root.at("int/other.txt"));
  logs->AppendOperationMessage("other");
  EXPECT_EQ(world.root.readFile("int/other.txt"), "other\r\n");
  // Changing the session file redirects later lines only; what the former file holds stays as it
  // was.
  EXPECT_EQ(world.root.readFile(name), "again\r\n");
}

TEST(RemoteFolderName, ComputerNamesBecomeFolderNames) {
  // Quotes, spaces and symbols are dropped, outer hyphens trimmed, and letters outside ASCII kept.
  // A closed bracket goes with its content, so "(Mac)" leaves nothing, while the unclosed one in
  // "a&b*c (x" loses just the bracket and gives "abcx".
  const std::pair<const char*, const char*> cases[] = {
      {"John's MacBook Pro (2)", "JohnsMacBookPro"},
      {"John\xE2\x80\x99s Mac", "JohnsMac"},
      {"--Studio--", "Studio"},
      {"(Mac)", ""},
      {"Büro Rechner", "BüroRechner"},
      {"a&b*c (x", "abcx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(getRemoteFolderName(in), out) << in;
  // The suffix is cut together with its underscore, and a name without it passes through
  // unchanged.
  EXPECT_EQ(withoutMacSuffix("Office_MAC"), "Office");
  EXPECT_EQ(withoutMacSuffix("Office"), "Office");
}


// Session texts list the files of a user's backup: they were
// 0644 in a folder every user can list. Now they are 0600, the profile's
// user's (root keeps them when the profile has no state folder), in
// session-upload folders that are root's alone (they were 0755).
TEST(SessionLogController, SessionTextsAreTheProfilesUsersAlone) {
  test::SessionUploadWorld world;
  // The state folder is what ties the profile to uid 1000; the second controller below names a
  // profile that has none.
  ASSERT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
  auto logs = ClientOnlineLogController::make(world.services());
  logs->setProfileName("alice");
  logs->SetSessionPath(world.root.at("up/SessionUpload/Int"));
  logs->AppendOperationMessage("/home/alice/private/tax-2024.pdf");
  for (const auto& file : {logs->OperationSessionFile()}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    EXPECT_EQ(st.st_uid, 1000u) << file;
  }

  auto unowned = ClientOnlineLogController::make(world.services());
  // With no user to give the text to, it stays with root, and the mode is just as strict.
  unowned->setProfileName("nobody-here");
  unowned->SetSessionPath(world.root.at("up/SessionUpload/Sch"));
  unowned->AppendOperationMessage("x");
  struct stat st {};
  ASSERT_EQ(::stat(unowned->OperationSessionFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  // This upload creates the Online folder, so the loop covers folders made by writing lines as
  // well as by uploading, and their common parent.
  logs->AppendMessageSessionUpload(std::string("<record/>"), world.root.at("up/SessionUpload/Online"), "/logs/");
  for (const char* folder : {"up/SessionUpload", "up/SessionUpload/Int", "up/SessionUpload/Sch", "up/SessionUpload/Online"}) {
    ASSERT_EQ(::stat(world.root.at(folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    EXPECT_EQ(st.st_uid, 0u) << folder;
  }
}

}  // namespace
}  // namespace tarsel
