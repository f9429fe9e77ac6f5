// The daemon controller's private-key checksum operations: the temporary
// digests written beside the stored ones in the current account's folders,
// and the exact comparison that decides whether a local run may assume the
// default key. Real files in a temporary root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/files/AtomicFile.h"
#include "tests/daemon/core/ControllerHarness.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::ControllerHarness;
using test::dict;

constexpr const char* kAccount = "alice@x.com";

class KeyCheckSums : public ::testing::Test {
 protected:
  KeyCheckSums() {
    // The account is set before the paths are asked for, because both lie in the current account's
    // folders.
    h.controller->setUserData(dict({{"TarselUsername", Value(kAccount)}}));
    key = h.controller->pathForApplicationFile(111);
    folder = h.controller->pathForApplicationFile(60);
    // key is the beginning of file names and not a folder, so its parent is created, while folder
    // is created itself.
    fs::create_directories(fs::path(key).parent_path());
    fs::create_directories(folder);
  }
  // Reads the file byte for byte. A file that cannot be opened gives an empty string, so an empty
  // result does not prove that the file exists.
  static std::string text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // A failed ASSERT leaves this helper but not the test that called it, so the test goes on
  // without the file.
  void write(const std::string& path, const std::string& content) {
    ASSERT_TRUE(writeFileAtomically(path, content).isOk()) << path;
  }

  ControllerHarness h;
  // The tests append "ENCL", "ENCL.chk" and "ENCLTEMP.chk" to key. The user digests lie in folder,
  // named after the account.
  std::string key, folder;
};

TEST_F(KeyCheckSums, DigestsAreLowercaseHexOfTheBytes) {
  EXPECT_EQ(TarselDaemonController::md5HashOfString("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_NE(TarselDaemonController::md5HashOfString("Alice"), TarselDaemonController::md5HashOfString("alice"));
  write(folder + "/file", "abc");
  EXPECT_EQ(TarselDaemonController::md5HashOfFilePath(folder + "/file"), "900150983cd24fb0d6963f7d28e17f72");
  // A missing file gives an empty string and no digest. This is what an empty stored key digest
  // can match when there is no key file.
  EXPECT_EQ(TarselDaemonController::md5HashOfFilePath(folder + "/missing"), "");
}

TEST_F(KeyCheckSums, TheTemporaryDigestsLieBesideTheStoredOnes) {
  write(key + "ENCL", "the key");
  h.controller->createTempCheckSums(kAccount);
  EXPECT_EQ(text(key + "ENCLTEMP.chk"), TarselDaemonController::md5HashOfFilePath(key + "ENCL"));
  EXPECT_EQ(text(folder + "/" + kAccount + "temp.chk"), TarselDaemonController::md5HashOfString(kAccount));
  // The name is the argument's, byte for byte; the folders stay the current account's.
  h.controller->createTempCheckSums("Alice@x.com");
  EXPECT_EQ(text(folder + "/Alice@x.comtemp.chk"), TarselDaemonController::md5HashOfString("Alice@x.com"));
  // A name that would climb out of the folder writes nothing there.
  h.controller->createTempCheckSums("../escape");
  // Joined to the folder, "../escape" would name escapetemp.chk one level higher, so that is the
  // place to look.
  EXPECT_FALSE(fs::exists(fs::path(folder).parent_path() / "escapetemp.chk"));
  EXPECT_FALSE(h.controller->validateCheckSums("../escape"));
}

TEST_F(KeyCheckSums, OnlyTwoExactPairsAreValid) {
  // The text must equal the content written to the key file below. The altered digests in the
  // table also depend on it: the digest must not end in "0", and it must contain letters, or the
  // changed copies would equal the original.
  const std::string keyDigest = TarselDaemonController::md5HashOfString("the key");
  const std::string userDigest = TarselDaemonController::md5HashOfString(kAccount);
  const std::string empty;
  auto upper = [](std::string s) {
    // toupper is defined for unsigned char values and EOF, and a plain char may be negative, hence
    // the inner cast.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    const char* what;
    bool keyFile;
    // std::nullopt leaves the file out, while an empty string creates a file without content. The
    // two have different outcomes in the table.
    std::optional<std::string> storedKey, storedUser;
    bool valid;
  };
  const std::vector<Case> cases{
      {"both pairs equal", true, keyDigest, userDigest, true},
      {"no key file and an empty stored key digest", false, empty, userDigest, true},
      {"no key file, a stored key digest", false, keyDigest, userDigest, false},
      {"no stored key digest", true, std::nullopt, userDigest, false},
      {"no stored user digest", true, keyDigest, std::nullopt, false},
      {"one character differs", true, keyDigest.substr(0, 31) + "0", userDigest, false},
      {"a line end after the digits", true, keyDigest + "\n", userDigest, false},
      {"capital digits", true, upper(keyDigest), userDigest, false},
      {"the user digest of another case", true, keyDigest, TarselDaemonController::md5HashOfString("Alice@x.com"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary digests of the previous case are left in place. The second case has no key
    // file but follows one that had, so createTempCheckSums has to replace the old key digest, or
    // the empty stored one would not match.
    for (const std::string& p : {key + "ENCL", key + "ENCL.chk", folder + "/" + kAccount + ".chk"}) fs::remove(p);
    if (c.keyFile) write(key + "ENCL", "the key");
    if (c.storedKey) write(key + "ENCL.chk", *c.storedKey);
    if (c.storedUser) write(folder + "/" + kAccount + ".chk", *c.storedUser);
    h.controller->createTempCheckSums(kAccount);
    EXPECT_EQ(h.controller->validateCheckSums(kAccount), c.valid);
  }
}

}  // namespace
}  // namespace tarsel
