/*
 * Queries a small master database through the wrapper: folder listings, properties, renames,
 * lookups for a restore, and the re-index that adds rows. Many calls return nothing and hand their
 * answer to a delegate, so a test makes the call and then reads lastAnswer(); others, such as the
 * existence and quota calls, return their result directly. The seven files are chosen for their
 * edge cases: "/a/" beside "/ab/", a "%" in a folder name, a hidden file and a hidden folder.
 */
#include "daemon/database/local/LocalFileTables.h"
#include "tests/daemon/database/local/LocalTestSupport.h"

namespace tarsel::test {
namespace {

// Takes one key out of each row of an array answer. Sorting makes the comparison independent of
// the order of the rows.
std::vector<std::string> field(const Value& answer, const std::string& key) {
  std::vector<std::string> out;
  for (const Value& row : answer.array()) out.push_back(row.stringFor(key));
  std::sort(out.begin(), out.end());
  return out;
}

class LocalQueries : public LocalDbTest {
 protected:
  void SetUp() override {
    makeMaster(folder_);
    auto w = wrapper();
    ASSERT_TRUE(w->updateMasterDatabaseTable(
        folder_, "bob",
        {record("/a/x.txt", 5), record("/a/c/y.txt", 7, 3, "F7"), record("/ab/x.txt", 50), record("/r.txt", 1),
         record("/a/hidden.txt", 100, 1, "F1", LocalFileTables::kHiddenDate), record("/a/h/in-hidden.txt", 1),
         record("/a/100%/p.txt", 2)},
        "Insert"));
    db_ = open();
    // Writing a file creates its folder row with an empty date, so the folder has to be marked
    // hidden by hand. The name is matched with the quotes it is stored with.
    ASSERT_TRUE(db_->performUpdate("UPDATE mvfolder SET FILE_LMD = ? WHERE NAME = ?",
                                   SqlArguments{LocalFileTables::kHiddenDate, "'/a/h/'"}));
  }

  // A wrapper initialized on the master, answering to `delegate_`.
  std::unique_ptr<LocalTSDatabaseWrapper> open() {
    auto w = wrapper();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a wrapper.
    EXPECT_TRUE(w->initializeDatabaseAtPath(folder_, "bob", 1));
    w->setDelegate(&delegate_);
    return w;
  }

  // With no answer yet this gives a null value, so a query that stayed silent fails the comparison
  // instead of reading the back of an empty vector.
  Value lastAnswer() { return delegate_.answers.empty() ? Value() : delegate_.answers.back(); }

  const std::string folder_ = ldb();
  RecordingDelegate delegate_;
  std::unique_ptr<LocalTSDatabaseWrapper> db_;
};

TEST_F(LocalQueries, ChildrenOfAFolderAreItsVisibleSubFoldersThenItsFiles) {
  db_->fetchChildrenForPath("");
  EXPECT_EQ(db_->dataBaseHandle(), nullptr) << "the listing gives its handle up";
  // Folders come with their full path and files with their bare name. "r.txt" is listed because
  // the empty path stands for the root.
  EXPECT_EQ(lastAnswer(), Value::makeArray({Value::makeDictionary({{"FileName", "/a/"}, {"FileType", "D"}}),
                                            Value::makeDictionary({{"FileName", "/ab/"}, {"FileType", "D"}}),
                                            Value::makeDictionary({{"FileName", "r.txt"},
                                                                   {"FileModificationDate", "2024-01-02 03:04:05"},
                                                                   {"FileSize", "1"},
                                                                   {"FileType", "F"},
                                                                   {"VersionInfo", "1"}})}));
  // The first listing gave up its handle, so a second one needs a newly opened wrapper. "a" works
  // without its slashes, and both "hidden.txt" and "/a/h/" are left out.
  auto again = open();
  again->fetchChildrenForPath("a");
  EXPECT_EQ(field(lastAnswer(), "FileName"), (std::vector<std::string>{"/a/100%/", "/a/c/", "x.txt"}));
}

TEST_F(LocalQueries, PropertiesOfAFolderOrOfOneFileInItsOwnFolder) {
  struct Case {
    std::string path;
    bool isFolder;  // the request's "isFolder": YES asks for one file
    Value expected;
  };
  // "/a" adds up 5 + 7 + 1 + 2 = 15 over 4 files at all depths. The hidden file of size 100 is
  // left out, but the file inside the hidden folder counts, and "/ab/" does not. An unknown folder
  // is a success with zeros, an unknown file a failure. The two files named "x.txt" show that the
  // folder is part of the lookup.
  const std::vector<Case> cases = {
      {"/a", false, Value::makeDictionary({{"fileSize", "15.0"}, {"FileCount", "4"}, {"Status", "Success"}})},
      {"/a/c", false, Value::makeDictionary({{"fileSize", "7.0"}, {"FileCount", "1"}, {"Status", "Success"}})},
      {"/nothing", false, Value::makeDictionary({{"fileSize", "0.0"}, {"FileCount", "0"}, {"Status", "Success"}})},
      {"/ab/x.txt", true,
       Value::makeDictionary({{"fileSize", "50"}, {"lastModifiedDate", "2024-01-02 03:04:05"}, {"Status", "Success"}})},
      {"/a/x.txt", true,
       Value::makeDictionary({{"fileSize", "5"}, {"lastModifiedDate", "2024-01-02 03:04:05"}, {"Status", "Success"}})},
      {"/a/none.txt", true, Value::makeDictionary({{"Status", "Failure"}})},
  };
  for (const Case& c : cases) {
    db_->getProperties(Value::makeDictionary({{"pathForInfo", c.path}, {"isFolder", c.isFolder}}));
    // A normal answer repeats the two keys of the request, so they are added to each expected
    // value.
    Value expected = c.expected;
    expected.set("pathForInfo", c.path);
    expected.set("isFolder", c.isFolder);
    EXPECT_EQ(lastAnswer(), expected) << c.path;
  }
  // This wrapper was never initialized on a master. Its answer holds only the error and the
  // status, without the keys of the request.
  auto broken = wrapper();
  broken->setDelegate(&delegate_);
  broken->getProperties(Value::makeDictionary({{"pathForInfo", "/a"}, {"isFolder", false}}));
  EXPECT_EQ(lastAnswer(), Value::makeDictionary({{"ErrorMssg", "LDB cannot be accessed"}, {"Status", "Failure"}}));
}

TEST_F(LocalQueries, RenamesMoveWholeComponentsOnly) {
  // The sub-folders move along with "/a/", the hidden one included, while "/ab/" keeps its name.
  // The file rename that follows uses the new path and so depends on this step.
  db_->renameFolder(Value::makeDictionary({{"OriginalPath", "/a"}, {"RenamedPath", "/b"}}));
  EXPECT_EQ(lastAnswer().stringFor("Status"), "Success");
  db_->renameFile(Value::makeDictionary({{"OriginalPath", "/b/c/y.txt"}, {"RenamedPath", "/b/c/z.txt"}}));
  EXPECT_EQ(lastAnswer().stringFor("Status"), "Success");
  EXPECT_EQ(rows(folder_ + "bob.mvenc",
                 "SELECT d.NAME || f.NAME FROM mvfile f JOIN mvfolder d USING (DIRID) ORDER BY 1"),
            (std::vector<std::string>{"'/'" "'r.txt'", "'/ab/'" "'x.txt'", "'/b/'" "'hidden.txt'",
                                      "'/b/'" "'x.txt'", "'/b/100%/'" "'p.txt'", "'/b/c/'" "'z.txt'",
                                      "'/b/h/'" "'in-hidden.txt'"}));
  // "/ab/" already has a row, so the rename is refused and does not merge the two folders.
  db_->renameFolder(Value::makeDictionary({{"OriginalPath", "/b"}, {"RenamedPath", "/ab"}}));
  EXPECT_EQ(lastAnswer().stringFor("Status"), "Failure");
  EXPECT_EQ(lastAnswer().stringFor("ErrorDesc"), "Database update failed");
}

TEST_F(LocalQueries, RestoreLookupsAndExistenceTests) {
  db_->searchEncryptedNameForPath("a/c/y.txt");
  EXPECT_EQ(lastAnswer(), Value::makeArray({Value::makeDictionary({{"mpcName", "Studio"},
                                                                   {"folderID", "F7"},
                                                                   {"FileSize", "7"},
                                                                   {"FileModificationDate", "2024-01-02 03:04:05"},
                                                                   {"VersionInfo", "3"},
                                                                   {"encFilename", "enc-/a/c/y.txt"}})}));
  // Naming a folder twice gives its files once. Only files directly in the folder are found, so
  // "/a/c/y.txt" is missing, and so is the hidden file.
  db_->searchEncryptedNameInsidePaths({"a", "a"});
  EXPECT_EQ(field(lastAnswer(), "encFilename"), std::vector<std::string>{"enc-/a/x.txt"});
  db_->searchEncryptedNameInsidePath("/a/c");
  EXPECT_EQ(field(lastAnswer(), "encFilename"), std::vector<std::string>{"enc-/a/c/y.txt"});
  // The empty key stands for the root folder, and a file named twice is again answered once.
  db_->searchEncryptedNameForPaths(Value::makeDictionary({{"", Value::makeArray({"r.txt", "r.txt"})}}));
  EXPECT_EQ(field(lastAnswer(), "encFilename"), std::vector<std::string>{"enc-/r.txt"});
  // A file group's folder is found whether the restore set names it with its leading "/" or not.
  for (const char* folder : {"a/c", "/a/c"}) {
    db_->searchEncryptedNameForPaths(Value::makeDictionary({{folder, Value::makeArray({"y.txt"})}}));
    EXPECT_EQ(field(lastAnswer(), "encFilename"), std::vector<std::string>{"enc-/a/c/y.txt"}) << folder;
  }
  // "y.txt" has version 3 and the other files below "/a" have version 1, so asking for folder
  // version 2 leaves only "y.txt".
  db_->searchEncryptedNameInsidePathForFolderVersion(
      Value::makeDictionary({{"RootPath", "/a"}, {"folderVersionInfo", 2}}));
  EXPECT_EQ(field(lastAnswer(), "encFilename"), std::vector<std::string>{"enc-/a/c/y.txt"});
  // As a wildcard "%" would match each path below "/a"; taken literally it fits only the folder
  // "100%".
  db_->searchForKeyInsidePath(Value::makeDictionary({{"SearchKey", "%"}, {"PathRootForSearch", "/a"}}));
  EXPECT_EQ(field(lastAnswer(), "FileName"), std::vector<std::string>{"/a/100%/p.txt"});

  EXPECT_TRUE(db_->doesFileExistOnPortable("/r.txt"));
  EXPECT_TRUE(db_->doesFileExistOnPortable("/a/x.txt"));
  EXPECT_FALSE(db_->doesFileExistOnPortable("/a/hidden.txt"));
  // "x.txt" exists in "/a/" but not in "/a/c/", so the name alone is not enough.
  EXPECT_FALSE(db_->doesFileExistOnPortable("/a/c/x.txt"));
  // The answer is the folder id of a file in that folder, "F7", with a "/" in front. A folder
  // without such a row gives no value rather than an empty string.
  EXPECT_EQ(db_->searchTimeMachineFolderForPath("/a/c"), "/F7");
  EXPECT_EQ(db_->searchTimeMachineFolderForPath("/empty"), std::nullopt);
  const auto all = db_->getAllFilesInside("/a/c");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"/a/c/y.txt", "/a/c/"}));
  // The quota counts hidden files as well, which makes 166 here, whereas the properties of "/a"
  // leave out the 100.
  EXPECT_EQ(db_->usedQuotaForUser(folder_, "bob"), 5 + 7 + 50 + 1 + 100 + 1 + 2);
  std::string error;
  // Zero alone could also mean an empty account; the filled error text tells the two apart.
  EXPECT_EQ(db_->usedQuotaForUser(folder_, "nobody", &error), 0);
  EXPECT_FALSE(error.empty());
}

TEST_F(LocalQueries, ReIndexAddsFolderChainsAndCompleteFiles) {
  ASSERT_TRUE(db_->initializeReIndex());
  // The folder named in the request gets the given date and size, while its missing parent "/v/"
  // is created with an empty date and the size 1024. Both get level 2.
  db_->addFolderToDatabase(Value::makeDictionary({{"FilePath", "/v/w"}, {"FileModificationTime", "t"}, {"FileSize", 9}}));
  const Value complete = Value::makeDictionary({{"FilePath", "pic.png"},
                                                {"FileModificationTime", "t"},
                                                {"FileSize", 4},
                                                {"VersionNumber", 2},
                                                {"folderID", "F"},
                                                {"mpcName", "M"},
                                                {"encFilename", "E"}});
  Value partial = complete;
  partial.set("FilePath", "partial.txt");
  // Without its folder id the entry is incomplete, and it stands in the same array as a complete
  // one.
  partial.erase("folderID");
  db_->addFilesToDatabase(Value::makeArray({complete, partial}), "/v/w");
  // No folder row exists for this path, so even the complete entry is not stored a second time.
  db_->addFilesToDatabase(Value::makeArray({complete}), "/no/row");
  db_->concludeReIndex();
  EXPECT_EQ(rows(folder_ + "bob.mvenc", "SELECT NAME, FILE_LMD, FILE_SIZE, LEVEL_NO FROM mvfolder WHERE NAME LIKE '''/v%'"),
            (std::vector<std::string>{"'/v/w/'|t|9|2", "'/v/'||1024|2"}));
  // The one row left is the file in "/v/w/": THUMB is 1 for the ".png" ending, and FILE_OR_FOLDER
  // holds the VersionNumber 2.
  EXPECT_EQ(rows(folder_ + "bob.mvenc", "SELECT NAME, THUMB, FILE_OR_FOLDER FROM mvfile WHERE FOLDER_ID = 'F'"),
            std::vector<std::string>{"'pic.png'|1|2"});
}

}  // namespace
}  // namespace tarsel::test
