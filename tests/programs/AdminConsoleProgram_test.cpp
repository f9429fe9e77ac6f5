// The built daemon with a sub-account profile at start: bob's account b@x.com
// belongs to the administrator account "Acme". The daemon asks the token of
// Acme's channel for bob (his password in the form body only), pulls Acme's
// stored propagation and registers bob's profile with Acme's dashboard;
// alice's personal account gets no administrator channel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "foundation/values/Plist.h"
#include "tests/programs/RemoteManagementFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/GzipText.h"

namespace tarsel::test {
namespace {

class AdminConsoleProgram : public RemoteManagementProgram {
 protected:
  void SetUp() override {
    RemoteManagementProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    writeLoginDetails("bob", kBob, "b@x.com", "bobs-pw",
                      Value::makeDictionary({{"Plan", Value("Business")},
                                             {"ParentAccount", Value("Acme")},
                                             {"parent_remote_manage_server_https", Value("127.0.0.1")}}));
  }
  std::vector<Value> tokenRequests() const { return stub->requestsTo("/tarselent/api/token/getNSToken"); }
  const Value* adminRegistrationsOf(const Value& state, const std::string& cname) const {
    const Value* all = state.get("admin_registrations");
    return all ? all->get(cname) : nullptr;
  }
  // The rows the daemon wrote into one of the server's tables for `cname`.
  std::vector<Value> tableRows(const std::string& table, const std::string& cname) const {
    std::vector<Value> out;
    auto parsed = Value::fromJson(stub->control("GET", "/ws/state", ""));
    const Value* tables = parsed ? parsed->get("tables") : nullptr;
    const Value* rows = tables ? tables->get(table) : nullptr;
    if (!rows) return out;
    for (const Value& r : rows->array())
      if (r.stringFor("cname") == cname) out.push_back(r);
    return out;
  }
  // The channels of the stored-form pushes ("push" with ps=1), in any order.
  std::multiset<std::string> storedPushes() const {
    std::multiset<std::string> out;
    for (const Value& r : stub->requestsTo("/push")) {
      const Value* form = r.get("form");
      if (!form || !form->isDictionary() || form->stringFor("ps") != "1") continue;
      out.insert(form->contains("cname") ? form->stringFor("cname") : form->stringFor("?cname"));
    }
    return out;
  }
};

TEST_F(AdminConsoleProgram, ASubAccountProfileAtStartGetsItsTokenItsPullAndItsRegistration) {
  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();

  ASSERT_TRUE(test::eventually([&] { return !tokenRequests().empty(); }, std::chrono::seconds(60))) << remoteTrace();
  const std::vector<Value> tokens = tokenRequests();
  const Value* form = tokens[0].get("form");
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->stringFor("uid"), "b@x.com");
  EXPECT_EQ(form->stringFor("pwd"), "bobs-pw");
  EXPECT_EQ(form->stringFor("parent"), "Acme");

  ASSERT_TRUE(test::eventually([&] { return subscriptions().count("Acme_master_prop_serv_grp") >= 1; },
                               std::chrono::seconds(30)))
      << remoteTrace();
  ASSERT_TRUE(test::eventually([&] { return adminRegistrationsOf(remoteState(), "b@x.com") != nullptr; },
                               std::chrono::seconds(30)))
      << remoteTrace();
  const Value state = remoteState();
  const Value& bob = adminRegistrationsOf(state, "b@x.com")->at(0);
  EXPECT_EQ(bob.stringFor("aname"), "acme");
  EXPECT_EQ(bob.stringFor("pname"), "bob");
  EXPECT_EQ(bob.stringFor("mid"), kMachine);
  EXPECT_EQ(bob.stringFor("nname"), "x&st=1");  // one field, however it reads
  for (const char* field : {"at", "lbs", "as", "st"}) EXPECT_TRUE(bob.contains(field)) << field << state.toJson();
  // The alive state: the server time, "_" and the profile's state.
  EXPECT_TRUE(std::regex_match(bob.stringFor("at"), std::regex("[0-9]+_[0-3]"))) << bob.stringFor("at");
  // The channel polls Acme's propagation.
  EXPECT_TRUE(test::eventually([&] { return subscriptions().count("Acme_master_prop_grp") >= 1; },
                               std::chrono::seconds(30)))
      << remoteTrace();

  // alice is a personal account: no token, no registration with a dashboard of administrators.
  EXPECT_EQ(tokenRequests().size(), 1u);
  EXPECT_EQ(adminRegistrationsOf(state, "a@x.com"), nullptr);
  for (const char* secret : {"alices-pw", "bobs-pw"}) {
    EXPECT_EQ(remoteTrace().find(secret), std::string::npos) << secret;
    EXPECT_EQ(daemonTrace().find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(daemonRuns());
}


// alice's account is a second sub-account of Acme: Acme's channel text
// targets her alone, so its settings change reaches her settings through
// the administrator's own id store, and bob gets only the lock it carries.
TEST_F(AdminConsoleProgram, AnAdministratorTextAppliesItsChangeToTheTargetedUserAndOnlyTheLockToAnother) {
  writeLoginDetails("alice", kAlice, "a@x.com", "alices-pw",
                    Value::makeDictionary({{"Plan", Value("Business")},
                                           {"ParentAccount", Value("Acme")},
                                           {"parent_remote_manage_server_https", Value("127.0.0.1")}}));
  const std::string settings = writeAlicesPartialExclusions();
  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();
  // The text comes once bob has joined Acme's channel: his token, then his
  // pull of Acme's document from the local stub, then the join.
  ASSERT_TRUE(test::eventually(
      [&] { return remoteTrace().find("admin access on daemon start:  \t\t\tUser: b@x.com") != std::string::npos; },
      std::chrono::seconds(60)))
      << remoteTrace();
  // Both profiles pulled Acme's document; each joins the channel right after its pull.
  ASSERT_TRUE(test::eventually([&] { return subscriptions().count("Acme_master_prop_serv_grp") >= 2; },
                               std::chrono::seconds(60)))
      << remoteTrace();
  // Both have joined the channel (each has registered on it, the one that
  // joined later with its join's notice), and the channel polls: the text
  // goes to its wait.
  ASSERT_TRUE(test::eventually([&] {
    const Value state = remoteState();
    return adminRegistrationsOf(state, "a@x.com") && adminRegistrationsOf(state, "b@x.com") &&
           subscriptions().count("Acme_master_prop_grp") >= 1;
  }, std::chrono::seconds(60))) << remoteTrace();
  scriptChannel("Acme_master_prop_grp",
                {{5, gzipBase64("<item pusers=\"a@x.com\"/>\r\n"
                                "<item lousers=\"all\" key=\"0\"/>\r\n"
                                "<item type=\"set\" id=\"4\" key=\"lst_partexclude\" value=\"*.tmp1\\n\"/>\r\n")}});
  ASSERT_TRUE(test::eventually([&] {
    auto v = readPlistFile(settings);
    const Value* entry = v ? v->get("a@x.com") : nullptr;
    const Value* list = entry ? entry->get("Partial File Exclusion") : nullptr;
    return list && *list == Value::makeDictionary({{"*.tmp", Value(true)}});
  }, std::chrono::seconds(90))) << remoteTrace();
  const std::string ids = root.at("var/lib/tarsel/remote/alice/AdminConsolePropagationDetails.plist");
  const auto stored = readPlistFile(ids);
  ASSERT_TRUE(stored) << remoteTrace();
  const Value* entry = stored->get("a@x.com");
  ASSERT_NE(entry, nullptr) << stored->toJson();
  EXPECT_EQ(entry->stringFor("lst_partexclude"), "4");
  struct stat st {};
  ASSERT_EQ(::lstat(ids.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAlice);
  // The account's own store took nothing of the administrator's change.
  EXPECT_FALSE(root.exists("var/lib/tarsel/remote/alice/PropagationDetails.plist"));

  // bob, not targeted: the lock, and no change of his.
  EXPECT_FALSE(root.exists("var/lib/tarsel/remote/bob/AdminConsolePropagationDetails.plist"));
  EXPECT_TRUE(test::eventually(
      [&] { return remoteTrace().find("Locks received on data pull for Settings : 0  User: b@x.com") != std::string::npos; },
      std::chrono::seconds(30)))
      << remoteTrace();
  EXPECT_EQ(remoteTrace().find("Locks received on data pull for Settings : 0  User: a@x.com"), std::string::npos);
  EXPECT_TRUE(daemonRuns());
}

// One profile of each kind on the machine: alice's personal account in the
// polling flow, bob's sub-account of Acme, carol's account in the web-socket
// flow. Each comes up whole: alice's first upload sends her account's log
// list, bob registers with Acme's dashboard, carol's computer is registered
// in the server's tables with her sets' size details and log list; and the
// remote trace names nothing as skipped.
TEST_F(AdminConsoleProgram, APollingAWebSocketAndASubAccountProfileComeUpWithNothingSkipped) {
  ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"),
                             Value::makeDictionary({{"alice", bound("a@x.com")},
                                                    {"bob", bound("b@x.com")},
                                                    {"carol", bound("c@x.com")}}),
                             PlistFormat::Xml, 0600)
                  .isOk());
  writeLoginDetails("carol", kCarol, "c@x.com", "carols-pw",
                    Value::makeDictionary({{"remote_manage_websock_server", Value("yes")}}));
  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();

  // alice: the first upload after her client is made, her account's log channel.
  ASSERT_TRUE(test::eventually([&] { return storedPushes().count(std::string("a@x.com") + kMachine + "_log") >= 1; },
                               std::chrono::seconds(60)))
      << remoteTrace();
  // bob: Acme's dashboard.
  ASSERT_TRUE(test::eventually([&] { return adminRegistrationsOf(remoteState(), "b@x.com") != nullptr; },
                               std::chrono::seconds(60)))
      << remoteTrace();
  // carol: her row, both sets' size details and her log list in the tables.
  ASSERT_TRUE(test::eventually([&] {
    return !tableRows("userinformation", "c@x.com").empty() && tableRows("backupset", "c@x.com").size() >= 2 &&
           !tableRows("logs", "c@x.com").empty();
  }, std::chrono::seconds(60))) << remoteTrace();
  std::set<std::string> sets;
  for (const Value& row : tableRows("backupset", "c@x.com")) sets.insert(row.stringFor("bkpsetname"));
  EXPECT_EQ(sets, (std::set<std::string>{"Default BackupSet_carol", "LocalBackupSet_carol"}));
  EXPECT_EQ(tableRows("userinformation", "c@x.com").at(0).stringFor("aname"), "c@x.com");

  // What runs on after the clients are up (their server copies, the
  // administrator's first registrations) has its time to trace.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::string trace = remoteTrace();
  std::string lower = trace;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t at = lower.find("skipped"); at != std::string::npos; at = lower.find("skipped", at + 1)) {
    const auto begin = lower.rfind('\n', at);
    const auto end = lower.find('\n', at);
    ADD_FAILURE() << trace.substr(begin == std::string::npos ? 0 : begin + 1,
                                  end == std::string::npos ? std::string::npos : end - begin - 1);
  }
  for (const char* secret : {"alices-pw", "bobs-pw", "carols-pw"}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
    EXPECT_EQ(daemonTrace().find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(daemonRuns());
}

// alice's profile holds the administrator account itself (a business plan,
// no parent): her channel's token comes from the server-time login with her
// own name, not from the token service of sub-accounts; she pulls her own
// stored propagation and polls her own channel.
TEST_F(AdminConsoleProgram, AParentsOwnProfileAsksItsChannelTokenThroughTheServerTimeLogin) {
  writeLoginDetails("alice", kAlice, "a@x.com", "alices-pw",
                    Value::makeDictionary({{"Plan", Value("Business")},
                                           {"parent_remote_manage_server_https", Value("127.0.0.1")}}));
  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();
  ASSERT_TRUE(test::eventually([&] { return subscriptions().count("a@x.com_master_prop_serv_grp") >= 1; },
                               std::chrono::seconds(60)))
      << remoteTrace();
  // Her client's server time and her channel's token: two logins of hers.
  EXPECT_GE(serverTimeLogins().count("a@x.com alices-pw"), 2u) << remoteTrace();
  for (const Value& r : tokenRequests()) {
    const Value* form = r.get("form");
    EXPECT_NE(form ? form->stringFor("uid") : std::string(), "a@x.com");
  }
  EXPECT_NE(remoteTrace().find("admin access on daemon start:  \t\t\tUser: a@x.com"), std::string::npos)
      << remoteTrace();
  EXPECT_TRUE(test::eventually([&] { return subscriptions().count("a@x.com_master_prop_grp") >= 1; },
                               std::chrono::seconds(30)))
      << remoteTrace();
  EXPECT_TRUE(daemonRuns());
}

}  // namespace
}  // namespace tarsel::test
