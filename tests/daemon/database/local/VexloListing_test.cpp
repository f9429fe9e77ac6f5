/*
 * Checks folder listings answered from the drive's local file database, and the parsing of engine
 * output lines into entries. The fixture points the support file manager at a temporary drive;
 * fillDrive() puts a database there and list() then asks a new controller for one folder and waits
 * for the reply through FakeChannel. That reply is an item list in the polling flow and a JSON
 * array otherwise. The last two tests need no database: they hand text straight to the controller
 * or to the record parser.
 */
#include <filesystem>

#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/database/local/LocalFileTables.h"
#include "daemon/database/local/listing/SearchData.h"
#include "daemon/database/local/listing/TarselRestoreSearchData.h"
#include "daemon/database/local/listing/VexloFileListHandler.h"
#include "daemon/database/local/listing/VexloListingController.h"
#include "foundation/engine/MVSYNCParser.h"
#include "tests/daemon/database/local/LocalTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// The channel's side: its profile, its flow, and the replies it got.
class FakeChannel final : public VexloListingDelegate {
 public:
  // The flow is fixed for the channel's lifetime and needs no lock; only the replies are guarded
  // by the mutex.
  explicit FakeChannel(bool polling) : polling_(polling) {}
  std::string profileName() override { return "mac"; }
  bool shouldFollowPollingFlow() override { return polling_; }
  // Replies are appended, not overwritten, so that list() can notice a second one.
  void setListingResponseString(const std::string& reply) override {
    std::lock_guard<std::mutex> g(mu_);
    replies_.push_back(reply);
  }
  // Returns a copy taken under the lock, so the caller can look at it while a further reply comes
  // in.
  std::vector<std::string> replies() {
    std::lock_guard<std::mutex> g(mu_);
    return replies_;
  }

 private:
  bool polling_;
  std::mutex mu_;
  std::vector<std::string> replies_;
};

// accounts_ is declared before catalog_ because the catalogue is constructed from it.
class VexloListing : public LocalDbTest {
 protected:
  // The user name and drive set here have to match the path used by fillDrive(),
  // drive/TarselLocal/bob/LDB/bob.mvenc; with another name the listing would look elsewhere.
  VexloListing() : catalog_(accounts_) {
    accounts_.add(AccountEntry{"mac", 1000, 1000, "", root_.at("home/mac"), "/bin/sh"});
    catalog_.setTarselUserName("bob");
    catalog_.setProfileName("mac");
    catalog_.setDestinationDrive(root_.at("drive"), false);
  }

  // Returns void because ASSERT_TRUE can only be used in a function without a result.
  void fillDrive() {
    auto db = LocalDatabaseQueueWrapper::initWithDbPath(root_.at("drive/TarselLocal/bob/LDB/bob.mvenc"), false,
                                                        tarsel::test::realClock());
    ASSERT_TRUE(db);
    // Rows differ only in path and date; the other columns hold fixed filler the listings do not
    // show.
    auto row = [](const std::string& path, const std::string& lmd = "2024-01-01") {
      return LocalDatabaseQueueWrapper::Row{path, lmd, 3, "NA", "NA", false, "NA", "NA", 1, "F", "M", "e"};
    };
    // Each row tests one rule. Docs/x.txt must show up as the folder "Docs", the second name needs
    // escaping, gone.txt carries the hidden date and must not be listed, and /Users/ab/y.txt
    // begins with the text "/Users/a" without lying in that folder.
    ASSERT_TRUE(db->updateLocalDatabase({row("/Users/a/Docs/x.txt"), row("/Users/a/a\"<b>&'.txt"),
                                         row("/Users/a/gone.txt", LocalFileTables::kHiddenDate),
                                         row("/Users/ab/y.txt"), row("/top.txt")},
                                        LocalDatabaseQueueWrapper::kInsert));
  }

  // One listing of `root` in the given flow; the single reply.
  std::string list(const std::string& rootPath, bool polling) {
    // Declared before the controller, so it is destroyed after it and the delegate pointer stays
    // valid for the controller's whole life.
    FakeChannel channel(polling);
    VexloListingController controller(services_);
    controller.setDelegate(&channel);
    controller.setSupportFileManager(&catalog_);
    controller.setPathRoot(rootPath);
    controller.startListing(true);
    // The reply may arrive after startListing() has returned, so it is polled for, up to 60
    // seconds.
    EXPECT_TRUE(eventually([&] { return !channel.replies().empty(); }, std::chrono::seconds(60)));
    const auto replies = channel.replies();
    EXPECT_EQ(replies.size(), 1u);
    // A missing reply has already failed the check above; the empty text only avoids indexing an
    // empty vector.
    return replies.empty() ? "" : replies[0];
  }

  TableAccounts accounts_;
  TSSupportFileManager catalog_;
};

TEST_F(VexloListing, RepliesInBothShapesWithNamesEscaped) {
  fillDrive();
  struct Case {
    std::string root;
    bool polling;
    std::string expected;
  };
  // The file a"<b>&'.txt in the item shape: quote, angle brackets, ampersand and apostrophe all
  // become entities. In the JSON shape only the quote is escaped.
  const std::string usersA = "<item type=\"d\" name=\"Docs\"/>\r\n<item type=\"f\" name=\"a&quot;&lt;b&gt;&amp;&apos;.txt\"/>\r\n";
  // "root" asks for the top of the drive. "/Users/a/" and "Users//a" must give the same listing as
  // the clean path, and a folder without rows gives an empty text or "[]", not an error.
  for (const Case& c : {Case{"root", true, "<item type=\"d\" name=\"Users\"/>\r\n<item type=\"f\" name=\"top.txt\"/>\r\n"},
                        Case{"/Users/a/", true, usersA}, Case{"Users//a", true, usersA},
                        Case{"/Users/a", false,
                             R"([{"name":"Docs","type":"d"},{"name":"a\"<b>&'.txt","type":"f"}])"},
                        Case{"/Users/none", true, ""}, Case{"/Users/none", false, "[]"}}) {
    EXPECT_EQ(list(c.root, c.polling), c.expected) << c.root << (c.polling ? " polling" : " socket");
  }
}

// 8192 bytes of 'z' are no database. The second half changes the user name to one that is not a
// plain folder name and expects the same reply in the other flow.
TEST_F(VexloListing, DatabaseThatCannotBeOpenedGivesHashes) {
  root_.writeFile("drive/TarselLocal/bob/LDB/bob.mvenc", std::string(8192, 'z'));
  EXPECT_EQ(list("root", true), "###");
  catalog_.setTarselUserName("../bob");
  EXPECT_EQ(list("root", false), "###");
}

TEST_F(VexloListing, EngineListingLinesBecomeEntries) {
  VexloListingController controller(services_);
  controller.setPathRoot("/Users");
  // Set by hand because no listing was started; otherwise the isRunning() check below would prove
  // nothing.
  controller.setRunningState(true);
  controller.vexloTaskFinished(
      "<item fname=\"a.txt\" restype=\"F\" size=\"12\" file_ver=\"2\" mod_time=\"2024\" thumb=\"0\" other=\"x\"/>\n"
      "not a record\n<item fname=\"sub\" restype=\"D\"/>",
      "");
  EXPECT_FALSE(controller.isRunning());
  // Names are joined to the path root, "/Users" and "a.txt" giving "/Users/a.txt". The unknown
  // attribute "other" and the line that is no record are dropped, and "sub" has no keys for
  // attributes it did not carry.
  EXPECT_EQ(controller.fileList(),
            Value::makeArray({Value::makeDictionary({{"FileName", "/Users/a.txt"}, {"VersionInfo", "2"},
                                                     {"FileSize", "12"}, {"FileType", "F"},
                                                     {"FileModificationDate", "2024"}, {"ThumbnailStatus", "0"}}),
                              Value::makeDictionary({{"FileName", "/Users/sub"}, {"FileType", "D"}})}));
  // With an error text the output is not taken over: b.txt is not added and the two earlier
  // entries stay.
  controller.vexloTaskFinished("<item fname=\"b.txt\"/>", "Error: listing refused");
  EXPECT_EQ(controller.fileList().size(), 2u);
}

TEST(SearchRecords, FieldsComeFromTheirKeysAndStayEmptyOtherwise) {
  VexloFileListHandler item;
  ASSERT_EQ(MVSYNCParser::ParseLineStr("<item fname=\"f\" ref_id=\"r9\" in_trash=\"1\" colour=\"red\"/>", item, 1),
            MVSYNCParser::kParsed);
  EXPECT_EQ(item.fileName(), "f");
  EXPECT_EQ(item.refId(), "r9");
  EXPECT_EQ(item.inTrash(), "1");
  // A field whose key never came is nullopt, which differs from a key that came with an empty
  // value.
  EXPECT_EQ(item.fileSize(), std::nullopt);
  item.ClearData();
  EXPECT_EQ(item.fileName(), std::nullopt);

  TarselRestoreSearchData flat;
  ASSERT_EQ(MVSYNCParser::ParseLineStr("[drwxr-xr-x][   4096][2024/01/02-03:04:05][/Users/a]", flat, 8),
            MVSYNCParser::kParsed);
  EXPECT_EQ(flat.Permissions(), "drwxr-xr-x");
  // The padding inside the brackets is kept, so a caller wanting a number has to deal with the
  // spaces.
  EXPECT_EQ(flat.FileSize(), "   4096");
  EXPECT_EQ(flat.ModifiedTime(), "2024/01/02-03:04:05");
  EXPECT_EQ(flat.FilePath(), "/Users/a");
  EXPECT_EQ(flat.FileVersion(), std::nullopt);
  SearchData search;
  // The value comes first and the key second. A key the record does not know leaves the stored
  // fields as they were.
  search.Data("D", "restype");
  search.Data("ignored", "nothing");
  EXPECT_EQ(search.resType(), "D");
}

}  // namespace
}  // namespace tarsel::test
