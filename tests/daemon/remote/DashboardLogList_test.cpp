// The dashboard's list of recent operations: the items of each record kind,
// the alert codes, the 30-day window and the account match, the 500 items an
// account's profiles share, and the encoded "Log" data of the server copy.
#include "daemon/remote/console_requests/DashboardLogList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TempRoot.h"

namespace tarsel::remote {
namespace {

using List = DashboardLogList;

daemon::LogNode node(const char* optype, const char* alert = "", const char* lpath = "", const char* mpc = "Mac1") {
  daemon::LogNode n;
  n.optype = optype;
  n.datetime = "11-13-2023 10:00:00";
  n.duration = "00:01:00";
  n.status = "Success";
  n.files = "3";
  n.size = "2 KB";
  n.backedupfiles = "2";
  n.alert = alert;
  n.lpath = lpath;
  n.logfile = "/home/alice/x/Backup/11-13-2023-10-00-00";
  n.mpc = mpc;
  return n;
}

TEST(DashboardLogItems, EachKindCarriesItsAttributes) {
  EXPECT_EQ(List::itemFor(node("1", "Password MISMATCH for the account", "/media/d"), "alice", "Nick"),
            "<item optype=\"Backup\" datetime=\"11-13-2023 10:00:00\" duration=\"00:01:00\" status=\"Success\" "
            "files=\"3\" type=\"1\" size=\"2 KB\" alert=\"113\" bkpfiles=\"2\" filename=\"11-13-2023-10-00-00\" "
            "mpc=\"Mac1\" lpath=\"/media/d\" prof=\"alice\"/>\r\n");
  EXPECT_EQ(List::itemFor(node("7", "", "No File", ""), "alice", "Nick"),
            "<item optype=\"Continuous Data Protection\" datetime=\"11-13-2023 10:00:00\" duration=\"00:01:00\" "
            "status=\"Success\" files=\"3\" type=\"7\" filename=\"11-13-2023-10-00-00\" mpc=\"Nick\" "
            "prof=\"alice\"/>\r\n");
  // A restore has no size, alert or backed-up count, whatever it holds.
  const std::string restore = List::itemFor(node("3", "account has been blocked"), "alice", "Nick");
  EXPECT_EQ(restore.find("size="), std::string::npos);
  EXPECT_EQ(restore.find("alert="), std::string::npos);
  EXPECT_EQ(restore.find("bkpfiles="), std::string::npos);
  // A backup without an alert has no alert attribute; values are escaped.
  const std::string plain = List::itemFor(node("13", "", "/a\"b<c"), "alice", "Nick");
  EXPECT_EQ(plain.find("alert="), std::string::npos);
  EXPECT_NE(plain.find("lpath=\"/a&quot;b&lt;c\""), std::string::npos) << plain;
  // Only the four backup kinds carry the backed-up count; a code of no kind
  // carries neither it nor a name.
  for (const char* code : {"1", "2", "13", "14"})
    EXPECT_NE(List::itemFor(node(code), "alice", "Nick").find("bkpfiles="), std::string::npos) << code;
  for (const char* code : {"3", "4", "7", "8", "12", "15", "16", "17", "18", "x", ""})
    EXPECT_EQ(List::itemFor(node(code), "alice", "Nick").find("bkpfiles="), std::string::npos) << code;
  EXPECT_EQ(List::itemFor(node("17"), "alice", "Nick").rfind("<item optype=\"\" ", 0), 0u);
}

TEST(DashboardLogItems, AlertCodesByTheFirstPatternFound) {
  const struct {
    const char* alert;
    int code;
  } cases[] = {
      {"There are no files to backup", 103},
      {"The account is UNDER MAINTENANCE and the account has been blocked", 105},
      {"Your account has been blocked", 106},
      {"Kindly load the disk again", 108},
      {"Destination Wi-Fi device is not connected", 110},
      {"password mismatch", 113},
      {"something else entirely", 100},
      {"There are no scheduled jobs", 203},
  };
  for (const auto& c : cases) EXPECT_EQ(List::getAlertCodeForAlert(c.alert), c.code) << c.alert;
}

std::vector<std::string> items(const char* prefix, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

TEST(DashboardLogLimit, ProfilesShareTheFiveHundred) {
  // 100, 300 and 400: all of the first, 166 of the others, then 33 more of each.
  auto kept = List::adjustLogs({{"c", items("c", 400)}, {"a", items("a", 100)}, {"b", items("b", 300)}}, 500);
  ASSERT_EQ(kept.size(), 498u);
  EXPECT_EQ(kept[0], "a0");
  EXPECT_EQ(kept[99], "a99");
  EXPECT_EQ(kept[100], "b0");
  EXPECT_EQ(kept[265], "b165");
  EXPECT_EQ(kept[266], "c0");
  EXPECT_EQ(kept[432], "b166");
  EXPECT_EQ(kept[464], "b198");
  EXPECT_EQ(kept[465], "c166");
  EXPECT_EQ(kept[497], "c198");
  // Three of 500: 166 each, the remainder not handed out.
  EXPECT_EQ(List::adjustLogs({{"a", items("a", 500)}, {"b", items("b", 500)}, {"c", items("c", 500)}}, 500).size(),
            498u);
  // One profile of 700 gives its first 500.
  auto one = List::adjustLogs({{"a", items("a", 700)}}, 500);
  ASSERT_EQ(one.size(), 500u);
  EXPECT_EQ(one.back(), "a499");
  // A count equal to its share leaves nothing over.
  EXPECT_EQ(List::adjustLogs({{"a", items("a", 250)}, {"b", items("b", 400)}}, 500).size(), 500u);
}

class DashboardLogFolder : public ::testing::Test {
 protected:
  DashboardLogFolder() {
    ::chmod(root.path().c_str(), 0755);  // alice walks down to her home
    root.addUser("alice", 1000, 1000);
    ::chown(root.at("home/alice").c_str(), 1000, 1000);
  }
  void dayFile(const std::string& name, const std::string& records) {
    const std::string rel = "home/alice/.local/share/tarsel/SessionLogsNew/LOGXML/" + name;
    root.writeFile(rel, "<records>" + records + "</records>");
  }
  static std::string record(const char* when, const char* user, const char* optype = "1") {
    return std::string("<record><datetime>") + when + "</datetime><uname>" + user + "</uname><optype>" + optype +
           "</optype><status>Success</status><files>1</files><logfile>/l/f</logfile></record>";
  }
  List::Profile alice() const { return {"alice", root.at("home/alice"), 1000, 1000, "Nick"}; }

  test::ScopedTimeZone zone{"UTC"};
  test::TempRoot root;
  const Clock::WallTime now = std::chrono::system_clock::from_time_t(1700000000);  // 11-14-2023 22:13:20
};

TEST_F(DashboardLogFolder, TheWindowAndTheAccountDecide) {
  dayFile("a.xml", record("10-16-2023 10:00:00", "acct") +   // 29 days old
                       record("10-14-2023 10:00:00", "acct") +  // 31 days old
                       record("12-01-2023 10:00:00", "ACCT") +  // in the future
                       record("11-13-2023 10:00:00", "other") + record("not a date", "acct"));
  dayFile("b.xml", "<records><record>");  // not well-formed: nothing
  const auto list = List::fetchLogsForProfile(alice(), "Acct", now);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0].find("datetime=\"10-16-2023 10:00:00\""), std::string::npos);
  EXPECT_NE(list[1].find("datetime=\"12-01-2023 10:00:00\""), std::string::npos);
  // A home whose folder is missing gives nothing.
  EXPECT_TRUE(List::fetchLogsForProfile({"bob", root.at("home/bob"), 1001, 1001, ""}, "acct", now).empty());
}

TEST_F(DashboardLogFolder, TheLogDataIsTheCompressedListOrCRLF) {
  EXPECT_EQ(List::encodedLogData(std::nullopt), urlEncode::encodePerRequirement("\r\n"));
  dayFile("a.xml", record("11-13-2023 10:00:00", "acct", "2"));
  const auto list = List::fetchLogsAndSendForUser({alice()}, "acct", now);
  ASSERT_TRUE(list);
  const std::string data = List::encodedLogData(list);
  EXPECT_EQ(MVUtility::decompressedStringFromString(urlEncode::decodePerRequirement(data)), *list);
  EXPECT_EQ(*list,
            "<item optype=\"Scheduled Backup\" datetime=\"11-13-2023 10:00:00\" duration=\"\" status=\"Success\" "
            "files=\"1\" type=\"2\" size=\"\" bkpfiles=\"\" filename=\"f\" mpc=\"Nick\" prof=\"alice\"/>\r\n");
}

}  // namespace
}  // namespace tarsel::remote
