// The "BackupRestore" frame read into its typed request: each member the
// daemon acts on lands in its field with the frame's meaning, and a malformed
// frame is refused with a text naming the member.
#include "foundation/protocol/BackupRestoreRequest.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarsel {
namespace {

// Parses one frame. It uses EXPECT because ASSERT can only return from a void function: text that
// does not parse is marked as a failure here, and the caller goes on with a default Value.
Value json(const std::string& text) {
  auto v = Value::fromJson(text);
  EXPECT_TRUE(v) << text;
  return v ? v.value() : Value();
}

// Every row compares the whole request, so a member that lands in a wrong field fails as well. A
// row need only set what differs from a default request, whose job is IntBackup and whose state is
// Start, as the first row shows.
TEST(BackupRestoreRequest, EachGoodFrameReadsIntoItsFields) {
  struct Case {
    const char* what;
    const char* frame;
    std::function<void(BackupRestoreRequest&)> expect;  // applied to a default request
  };
  const Case cases[] = {
      {"the plainest start", R"({"JobType":"IntBackup","State":"Start","UserName":"a@x.com","Profile":"alice"})",
       [](BackupRestoreRequest& r) {
         r.userName = "a@x.com";
         r.profile = "alice";
       }},
      {"a local backup with its drive and flags (a flag may be a number)",
       R"({"JobType":"IntLocalBackup","State":"Start","UserName":"a@x.com","Profile":"alice","DriveName":"Disk",)"
       R"("mpcName":"Mac1","isFat32":true,"isWifiDevice":1,"isRemoteStart":false,"ResetBackupFlag":0,)"
       R"("isTimerBackup":"no","RestartBackUp":"IntBackup"})",
       [](BackupRestoreRequest& r) {
         // Nothing is set here for "RestartBackUp" or for the false "isRemoteStart": the first may
         // stand in the frame without showing in the request, the second equals the default.
         r.job = BackupRestoreJob::IntLocalBackup;
         r.userName = "a@x.com";
         r.profile = "alice";
         r.driveName = "Disk";
         r.mpcName = "Mac1";
         r.isFat32 = true;
         // Sent as the number 1: a flag takes a number as well as true or false, but a text such
         // as "YES" is refused, as the next test shows for "isRemoteStart".
         r.isWifiDevice = true;
         // Presence is what counts, whatever the value.
         r.resetBackupFlag = true;
         r.isTimerBackup = true;
       }},
      {"a stop with its reasons",
       R"({"JobType":"IntLocalBackup","State":"Stop","BackupSetChanged":false,"excludeSettingsModified":1,)"
       R"("isBackupStoppedDueToTimer":"","isDiskEjectedWhileBackupIsInProgress":null})",
       [](BackupRestoreRequest& r) {
         r.job = BackupRestoreJob::IntLocalBackup;
         r.state = BackupRestoreState::Stop;
         // Presence decides these four too: false, 1, an empty text and null all give true, so the
         // reader has to look for the key and not at its value.
         r.backupSetChanged = true;
         r.excludeSettingsModified = true;
         r.isBackupStoppedDueToTimer = true;
         r.isDiskEjectedWhileBackupIsInProgress = true;
       }},
      {"a new throttle, handed on as it came", R"({"JobType":"IntBackup","State":"BandwidthChanged","Bandwidthvalue":"30"})",
       [](BackupRestoreRequest& r) {
         r.state = BackupRestoreState::BandwidthChanged;
         // The throttle stays the text "30" and is not turned into a number. The frame has no
         // "UserName" or "Profile" and is still read.
         r.bandwidthValue = Value("30");
       }},
      {"pause and resume of a restore", R"({"JobType":"LocalIntRestore","State":"Resume"})",
       [](BackupRestoreRequest& r) {
         r.job = BackupRestoreJob::LocalIntRestore;
         r.state = BackupRestoreState::Resume;
       }},
      {"a restore of dragged items from a snapshot",
       R"({"JobType":"IntRestore","State":"Start","isLocalRestore":false,"isWifiRestore":true,"isSearchTrash":true,)"
       R"("isDedupTrashRestore":false,"device_id":"d1","nick_name":"n1","destDrive":"/media/a/USB",)"
       R"("isFolderVersionRestore":false,"folderVersion":3,"isSnapShotForDedup":1,"snapShotEndDate":"2026-12-01",)"
       R"("dragDrop":{"restoreLocation":"/home/a/D","restoreFiles":{"x":1},"restoreFilesSize":[{"FileName":"/a"}]}})",
       [](BackupRestoreRequest& r) {
         r.job = BackupRestoreJob::IntRestore;
         r.isWifiRestore = true;
         r.isSearchTrash = true;
         // Sent as false but true here, since presence decides, while "isFolderVersionRestore" in
         // the same frame is read by its value and stays false.
         r.isDedupTrashRestore = true;
         r.deviceId = "d1";
         r.nickName = "n1";
         r.destDrive = "/media/a/USB";
         r.isFolderVersionRestore = false;
         r.folderVersion = 3;
         r.isSnapShotForDedup = true;
         r.snapShotEndDate = "2026-12-01";
         // The file list and the sizes are kept as JSON values; only the location becomes a plain
         // text.
         r.dragDrop = DraggedRestoreItems{"/home/a/D", json(R"({"x":1})"), json(R"([{"FileName":"/a"}])")};
       }},
      {"a version restore (numbers where the application may write them)",
       R"({"JobType":"VersionRestore","State":"Start","mpcName":"Mac1","versionSelected":2,)"
       R"("modificationDate":"Dec 01, 2026","fileSize":"21 bytes","sizeInBytes":"21.5",)"
       R"("versionFilePath":"/Mac1/src/v.txt","displayFilePath":"/src/v.txt","isFolderVersionRestore":0})",
       [](BackupRestoreRequest& r) {
         r.job = BackupRestoreJob::VersionRestore;
         r.mpcName = "Mac1";
         r.isFolderVersionRestore = false;
         // The version number 2 becomes the text "2", and the size text "21.5" becomes the number
         // 21.5. The frame's one "mpcName" is expected in two places: the request's own field and
         // the last member here.
         r.version = VersionRestoreChoice{"2", "Dec 01, 2026", "21 bytes", 21.5, "/Mac1/src/v.txt", "/src/v.txt", "Mac1"};
       }},
      {"a version restore that names nothing", R"({"JobType":"VersionRestore","State":"Stop"})",
       [](BackupRestoreRequest& r) {
         r.job = BackupRestoreJob::VersionRestore;
         r.state = BackupRestoreState::Stop;
         // With none of its members in the frame, the choice equals a default one; the frame is
         // not refused for naming no file.
         r.version = VersionRestoreChoice{};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = BackupRestoreRequest::fromValue(json(c.frame));
    // Ends the whole test at the first refused frame, because *read below needs a value; the name
    // checks after the loop then do not run either.
    ASSERT_TRUE(read.isOk()) << read.status().message();
    BackupRestoreRequest expected;
    c.expect(expected);
    EXPECT_TRUE(*read == expected);
  }
  // A version restore runs, and is recorded, as an "IntRestore".
  BackupRestoreRequest r;
  // The first pair is written out to fix the element type of the list; the bare braces after it
  // could not supply one.
  for (auto [job, name] : {std::pair{BackupRestoreJob::IntBackup, "IntBackup"},
                           {BackupRestoreJob::IntLocalBackup, "IntLocalBackup"},
                           {BackupRestoreJob::IntRestore, "IntRestore"},
                           {BackupRestoreJob::LocalIntRestore, "LocalIntRestore"},
                           {BackupRestoreJob::VersionRestore, "IntRestore"}}) {
    r.job = job;
    EXPECT_EQ(r.registeredName(), name);
  }
}

// Each frame breaks one rule, so the text has one member to name. Job and state names match by
// exact case, as "start" shows, and an error inside "dragDrop" is reported with that member's name
// in front.
TEST(BackupRestoreRequest, AMalformedFrameIsRefusedNamingTheMember) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("IntBackup")", "BackupRestore: not an object"},
      {R"({"State":"Start","UserName":"a","Profile":"p"})", "member \"JobType\" is missing"},
      {R"({"JobType":"IntBackup","UserName":"a","Profile":"p"})", "member \"State\" is missing"},
      {R"({"JobType":1,"State":"Start"})", "member \"JobType\" is not a string"},
      {R"({"JobType":"Backup","State":"Start"})", "member \"JobType\" names no job (\"Backup\")"},
      {R"({"JobType":"IntBackup","State":"start"})", "member \"State\" names no state (\"start\")"},
      {R"({"JobType":"IntBackup","State":"Start","UserName":["a"]})", "member \"UserName\" is not a string"},
      {R"({"JobType":"IntBackup","State":"Start","Profile":7})", "member \"Profile\" is not a string"},
      {R"({"JobType":"IntBackup","State":"Start","isRemoteStart":"YES"})", "member \"isRemoteStart\" is not a boolean"},
      {R"({"JobType":"IntLocalBackup","State":"Start","DriveName":{}})", "member \"DriveName\" is not a string"},
      {R"({"JobType":"IntLocalBackup","State":"Start","isFat32":[]})", "member \"isFat32\" is not a boolean"},
      {R"({"JobType":"IntRestore","State":"Start","destDrive":1})", "member \"destDrive\" is not a string"},
      {R"({"JobType":"IntRestore","State":"Start","folderVersion":"3"})", "member \"folderVersion\" is not an integer"},
      {R"({"JobType":"IntRestore","State":"Start","dragDrop":[]})", "member \"dragDrop\" is not an object"},
      {R"({"JobType":"IntRestore","State":"Start","dragDrop":{"restoreLocation":5}})",
       "BackupRestore: dragDrop: member \"restoreLocation\" is not a string"},
      {R"({"JobType":"IntRestore","State":"Start","snapShotEndDate":{}})", "member \"snapShotEndDate\" is not a text"},
      {R"({"JobType":"VersionRestore","State":"Start","versionFilePath":3})",
       "member \"versionFilePath\" is not a string"},
      {R"({"JobType":"VersionRestore","State":"Start","sizeInBytes":true})", "member \"sizeInBytes\" is not a text"},
  };
  for (const auto& [frame, reason] : cases) {
    auto read = BackupRestoreRequest::fromValue(json(frame));
    ASSERT_FALSE(read.isOk()) << frame;
    // Looks for the reason as a part of the message, so the words around it are free. A frame that
    // is not JSON already fails in json() and cannot pass for a refusal.
    EXPECT_NE(read.status().message().find(reason), std::string::npos) << frame << ": " << read.status().message();
  }
}

}  // namespace
}  // namespace tarsel
