// The built TarselDaemon pulls what alice's account propagated while the
// computer was off: her id store (root's, outside her home) holds lower ids
// than the stub server's stored "_prop_serv" document, so the start-up pull
// applies the newer changes to her files and records their ids.
#include <sys/stat.h>

#include <filesystem>

#include "foundation/values/Plist.h"
#include "tests/programs/RemoteManagementFixture.h"
#include "tests/support/Eventually.h"

namespace tarsel {
namespace {

using test::kAlice;
using test::RemoteManagementProgram;

TEST_F(RemoteManagementProgram, TheStartUpPullAppliesTheChangesWithHigherIdsToAlice) {
  const std::string ids = root.at("var/lib/tarsel/remote/alice/PropagationDetails.plist");
  std::filesystem::create_directories(std::filesystem::path(ids).parent_path());
  ASSERT_TRUE(writePlistFile(ids, Value::makeDictionary({{"a@x.com", Value::makeDictionary({{"lst_partexclude", Value("5")},
                                                                                            {"freqDB", Value("5")}})}}))
                  .isOk());
  const std::string settings = writeAlicesPartialExclusions();
  // What the account propagated: one id the store has seen, two it has not.
  stub->control("POST", "/remote/store",
                Value::makeDictionary(
                    {{"cname", Value("a@x.com_prop_serv")},
                     {"content", Value(urlEncode::encodePerRequirement(
                                     "<item type=\"set\" id=\"9\" key=\"lst_partexclude\" value=\"*.iso1\"/>\r\n"
                                     "<item type=\"sch\" id=\"4\" key=\"freq\" value=\"2\" bksetname=\"Default BackupSet\"/>\r\n"
                                     "<item type=\"sch\" id=\"8\" key=\"cutoff\" value=\"1\" bksetname=\"Default BackupSet\"/>\r\n"))}})
                    .toJson());

  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();
  const auto stored = [&](const std::string& key) {
    auto v = readPlistFile(ids);
    const Value* entry = v ? v->get("a@x.com") : nullptr;
    return entry ? entry->stringFor(key) : std::string();
  };
  ASSERT_TRUE(test::eventually([&] { return stored("cutoffDB") == "8"; }, std::chrono::seconds(60))) << remoteTrace();
  EXPECT_EQ(stored("lst_partexclude"), "9");
  EXPECT_EQ(stored("freqDB"), "5") << "a smaller id is refused";
  ASSERT_TRUE(test::eventually([&] {
    auto v = readPlistFile(settings);
    const Value* entry = v ? v->get("a@x.com") : nullptr;
    const Value* list = entry ? entry->get("Partial File Exclusion") : nullptr;
    return list && *list == Value::makeDictionary({{"*.iso", Value(true)}});
  }, std::chrono::seconds(30))) << remoteTrace();
  struct stat st {};
  ASSERT_EQ(::lstat(ids.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::lstat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAlice);
  EXPECT_NE(remoteTrace().find("Propagation Data pulled for user:  a@x.com in profile: alice"), std::string::npos);
}

}  // namespace
}  // namespace tarsel
