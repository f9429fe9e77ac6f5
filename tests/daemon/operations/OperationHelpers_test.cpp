// The two rules both operation managers share: the bandwidth throttle the
// engines follow, and the key and user-name checksums that let a local run
// assume the default key.

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/operations/progress/BandwidthThrottle.h"
#include "daemon/core/accounts/EncryptionKeyChecksums.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/utils/MVUtility.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// Each expected pair holds the rate as text and the preference key it was read from, so a row also
// fails when the right number comes from the wrong key.
TEST(BandwidthThrottleRule, TheAccountsMemberThenTheTopLevelThenTheDefault) {
  // The rates differ in value and in type, so a result shows its source. The idle row expects 90
  // from 90.7: the fraction is dropped, not rounded up to 91. The in-use row expects the
  // auto-pause 20, not the plain 40.
  const Value anna = Value::makeDictionary({{"EnableBandwidthThrottleKey", true},
                                            {"BandwidthThrottleKey", 40},
                                            {"BandwidthThrottleAutoPauseKey", "20"},
                                            {"BandwidthThrottleForIdleKey", 90.7}});
  const Value prefs = Value::makeDictionary({{"BandwidthThrottleKey", 70}, {"anna", anna}});
  struct Case {
    std::string name;
    Value preferences;
    std::string user;
    bool idle;
    BandwidthThrottle expected;
  };
  // The later rows pin the range: 250 comes back as 100, -5 as 1, and an unset rate as 100.
  const Case cases[] = {
      {"account, in use", prefs, "anna", false, {"20", "BandwidthThrottleAutoPauseKey"}},
      {"account, idle", prefs, "anna", true, {"90", "BandwidthThrottleForIdleKey"}},
      {"no member: the top level", prefs, "bob", true, {"70", "BandwidthThrottleKey"}},
      {"no account yet: the top level", prefs, "", false, {"70", "BandwidthThrottleKey"}},
      {"nothing set", Value::makeDictionary(), "anna", false, {"100", "BandwidthThrottleKey"}},
      {"above the range", Value::makeDictionary({{"BandwidthThrottleKey", 250}}), "", false,
       {"100", "BandwidthThrottleKey"}},
      {"below the range", Value::makeDictionary({{"BandwidthThrottleKey", -5}}), "", false,
       {"1", "BandwidthThrottleKey"}},
      {"a member that is no dictionary", Value::makeDictionary({{"anna", "x"}, {"BandwidthThrottleKey", 60}}),
       "anna", false, {"60", "BandwidthThrottleKey"}},
  };
  for (const Case& c : cases) EXPECT_EQ(bandwidthThrottleFor(c.preferences, c.user, c.idle), c.expected) << c.name;
}

TEST(EncryptionKeyChecksumsRule, ValidOnlyWhenBothPairsMatch) {
  namespace ekc = encryption_key_checksums;
  test::TempRoot root;
  const std::string key = root.at("keys/EncKey");
  const std::string folder = root.at("users/anna");
  std::filesystem::create_directories(root.at("keys"));
  std::filesystem::create_directories(folder);
  // The functions under test get the key path without the ENCL suffix; the key file itself carries
  // it.
  ASSERT_TRUE(writeFileAtomically(key + "ENCL", "secret key").isOk());
  struct Case {
    std::string name;
    std::string storedKey;   // "<key>ENCL.chk"; "" leaves it missing
    std::string storedUser;  // "<root>/<user>.chk"
    bool valid;
  };
  const std::string keyDigest = MVUtility::md5HashOfFilePath(key + "ENCL");
  const std::string userDigest = MVUtility::md5HashOfString("anna");
  const Case cases[] = {
      {"both match", keyDigest, userDigest, true},
      {"another key", MVUtility::md5HashOfString("other"), userDigest, false},
      {"another user", keyDigest, MVUtility::md5HashOfString("bob"), false},
      {"no stored key digest", "", userDigest, false},
      {"no stored user digest", keyDigest, "", false},
  };
  for (const Case& c : cases) {
    // Both stored files go first, or a row with an empty digest would find the one left by the row
    // before: "no stored key digest" follows a row that stored the right key digest.
    std::filesystem::remove(key + "ENCL.chk");
    std::filesystem::remove(folder + "/anna.chk");
    if (!c.storedKey.empty()) {
      ASSERT_TRUE(writeFileAtomically(key + "ENCL.chk", c.storedKey).isOk());
    }
    if (!c.storedUser.empty()) {
      ASSERT_TRUE(writeFileAtomically(folder + "/anna.chk", c.storedUser).isOk());
    }
    // An empty return means no error; the refused names further down give a non-empty one.
    EXPECT_TRUE(ekc::createTempCheckSums(key, folder, "anna").empty()) << c.name;
    EXPECT_EQ(ekc::validateCheckSums(key, folder, "anna"), c.valid) << c.name;
  }
  // The written digests are private.
  for (const std::string& f : {key + "ENCLTEMP.chk", folder + "/annatemp.chk"})
    EXPECT_EQ(std::filesystem::status(f).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << f;
  // Unknown folders: nothing written, never valid.
  EXPECT_TRUE(ekc::createTempCheckSums("", folder, "anna").empty());
  EXPECT_FALSE(ekc::validateCheckSums(key, "", "anna"));
  // A user name that is not one file name: refused, nothing written outside the folder.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../anna", "a/b", std::string("a\0b", 3), "a\nb", "a\rb"}) {
    // A refusal returns text, unlike the empty key above, which gives an empty result. The name
    // with a NUL is built with its length, 3, because a plain literal would end at the NUL and
    // test the ordinary name "a".
    EXPECT_FALSE(ekc::createTempCheckSums(key, folder, bad).empty()) << bad;
    EXPECT_FALSE(ekc::validateCheckSums(key, folder, bad)) << bad;
  }
  // With the name "../anna" the temporary file would be users/anna/../annatemp.chk, which is
  // users/annatemp.chk, the path looked for here.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder).parent_path() / "annatemp.chk"));
}

}  // namespace
}  // namespace tarsel
