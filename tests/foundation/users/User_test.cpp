/*
 * Follows a client certificate from a settings file to a usable identity. The fixture packs a test
 * certificate into a PKCS#12 archive, encodes it as hexadecimal text and writes it to a plist
 * inside a temporary root. SaveCertificateIdentityData then takes the text up,
 * decodeCertificateData turns it back into bytes, and getIdentityForCertificate opens those with
 * the passphrase, so the save has to come first. The two tests at the end use no fixture and deal
 * with the shared user and with copying a ClientUser.
 */
#include "foundation/users/User.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/settings/RootSettings.h"
#include "foundation/users/ClientUser.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"
#include "tests/foundation/users/TestIdentity.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

constexpr const char* kDefaultPassphrase = "silver-fox-runs-at-dawn-x";

class UserIdentityTest : public ::testing::Test {
 protected:
  // The identity as the settings carry it: hexadecimal digits of the
  // archive, then the request-value encoding.
  static std::string encoded(const std::vector<std::uint8_t>& archive) {
    return urlEncode::encodePerRequirement(test::toHex(archive));
  }
  // The prefix check keeps the helper from writing outside the temporary root. The prefix is then
  // cut off because writeFile takes paths as seen from that root. A failed ASSERT leaves just this
  // helper, not the calling test.
  void writeSettings(const Value& settings, mode_t mode = 0600) {
    const std::string path = RootSettings::path();
    ASSERT_EQ(path.rfind(root_.path(), 0), 0u) << path;
    root_.writeFile(path.substr(root_.path().size()), "");
    ASSERT_TRUE(writePlistFile(path, settings, PlistFormat::Xml, mode).isOk());
  }
  test::TempRoot root_;
  test::TestIdentity id_ = test::TestIdentity::make("tarsel-client");
};

TEST_F(UserIdentityTest, IdentityFromTheRootOnlySettingsWithTheDefaultPassphrase) {
  writeSettings(Value::makeDictionary({{"ClientIdentity", encoded(id_.pkcs12(kDefaultPassphrase))}}));
  User user;
  user.SaveCertificateIdentityData();
  auto identity = user.getIdentityForCertificate();
  ASSERT_TRUE(identity);
  // X509_cmp returns 0 for equal certificates.
  EXPECT_EQ(X509_cmp(identity->certificate(), id_.cert.get()), 0);
  // Each request gets an identity of its own; nothing lingers on disk.
  EXPECT_TRUE(user.getIdentityForCertificate());
}

TEST_F(UserIdentityTest, PassphraseFromTheSettings) {
  writeSettings(Value::makeDictionary({{"ClientIdentity", encoded(id_.pkcs12("another-pass"))},
                                       {"ClientIdentityPassphrase", "another-pass"}}));
  User user;
  user.SaveCertificateIdentityData();
  EXPECT_TRUE(user.getIdentityForCertificate());

  // The same User saves again, now without a passphrase in the settings. The passphrase from the
  // first save must not linger, or this archive would still open.
  writeSettings(Value::makeDictionary({{"ClientIdentity", encoded(id_.pkcs12("another-pass"))}}));
  user.SaveCertificateIdentityData();
  EXPECT_FALSE(user.getIdentityForCertificate());  // the default does not open it
}

TEST_F(UserIdentityTest, SettingsReadableByOthersAreIgnored) {
  // Archive and passphrase are those of the first test, so the mode 0644 alone makes the
  // difference.
  writeSettings(Value::makeDictionary({{"ClientIdentity", encoded(id_.pkcs12(kDefaultPassphrase))}}), 0644);
  EXPECT_FALSE(RootSettings::load().isOk());
  User user;
  user.SaveCertificateIdentityData();
  EXPECT_TRUE(user.decodeCertificateData().empty());
  EXPECT_FALSE(user.getIdentityForCertificate());
}

TEST_F(UserIdentityTest, NothingRememberedGivesNoIdentity) {
  User user;
  EXPECT_TRUE(user.decodeCertificateData().empty());
  EXPECT_FALSE(user.getIdentityForCertificate());
  user.SaveCertificateIdentityData();  // no settings file: no identity
  EXPECT_FALSE(user.getIdentityForCertificate());
}

TEST_F(UserIdentityTest, DecodingReadsHexPairsAndIgnoresATrailingDigit) {
  User user;
  // Seven digits: 0a, 1B and ff form pairs, and the last 7 has no partner and is dropped.
  user.SaveCertificateIdentityData(urlEncode::encodePerRequirement("0a1Bff7"));
  EXPECT_EQ(user.decodeCertificateData(), (std::vector<std::uint8_t>{0x0a, 0x1b, 0xff}));
  // One bad pair empties the whole result, even though 12 would decode.
  user.SaveCertificateIdentityData(urlEncode::encodePerRequirement("0g12"));
  EXPECT_TRUE(user.decodeCertificateData().empty());  // not hexadecimal
  user.SaveCertificateIdentityData("!!not encoded!!");
  EXPECT_TRUE(user.decodeCertificateData().empty());
  EXPECT_FALSE(user.getIdentityForCertificate());
}

TEST(UserRecordTest, SharedUserIsOneRecord) {
  User::sharedUser().setUserName("acct1");
  EXPECT_EQ(&User::sharedUser(), &User::sharedUser());
  EXPECT_EQ(User::sharedUser().UserName(), "acct1");
  EXPECT_FALSE(User::sharedUser().keyChainUnlockEnabled());
}

TEST(UserRecordTest, ClientUserCopyKeepsEveryField) {
  ClientUser a;
  a.setUserName("acct1");
  a.setPassword("pw");
  a.setPort("--port=443");
  a.setIsSubAccount(true);
  a.setServerIP("10.0.0.7");
  a.setISDefaultKey(true);
  a.setMAccountPlanType("Unlimited");
  ClientUser b = a.copyWithZone();
  // Changing the source after the copy shows that b holds its own server address.
  a.setServerIP("changed");
  EXPECT_TRUE(b.isSubAccount());
  EXPECT_EQ(b.serverIP(), "10.0.0.7");
  EXPECT_EQ(b.UserName(), "acct1");
  EXPECT_EQ(b.Password(), "pw");
  EXPECT_EQ(b.Port(), "--port=443");
  EXPECT_TRUE(b.isDefaultKey());
  EXPECT_EQ(b.mAccountPlanType(), "Unlimited");
}

}  // namespace
}  // namespace tarsel
