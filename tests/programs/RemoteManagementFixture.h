#pragma once
// The built TarselDaemon with remote management for the signed-in profiles:
// alice (uid 1000, a@x.com) and bob (uid 1001, b@x.com) each with login
// details for remote management and a binding in the daemon's own record;
// carol's login details name alice's account, which the record does not bind
// to her. The remote-management server and the server-time service are the
// stub server; alice's account starts switched off on the dashboard.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/utils/MervoExtension.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"
#include "tests/programs/StubKeyTable.h"
#include "tests/programs/UsersKeptApartFixture.h"
#include "tests/support/StubServer.h"

namespace tarsel::test {

inline constexpr const char* kMachine = "MAC-1";

class RemoteManagementProgram : public UsersKeptApartFixture {
 protected:
  void SetUp() override {
    UsersKeptApartFixture::SetUp();
    if (IsSkipped()) return;
    // The profiles' users reach their homes inside the root.
    std::filesystem::permissions(root.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    web.start(root, {"RemoteManageServerPort"});
    if (HasFatalFailure()) return;

    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/RootMachineInfo.plist"),
                               Value::makeDictionary({{"machineId", Value(kMachine)}}))
                    .isOk());
    // bob's computer nickname would add a field if it were not escaped alone.
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/MultiplePCState.plist"),
                               Value::makeDictionary({{"b@x.com", Value::makeDictionary(
                                                                      {{"MultipleMacFolderName", Value("x&st=1")}})}}))
                    .isOk());
    // The daemon's record: a@x.com is alice's, b@x.com bob's; carol has none.
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"),
                               Value::makeDictionary({{"alice", bound("a@x.com")}, {"bob", bound("b@x.com")}}),
                               PlistFormat::Xml, 0600)
                    .isOk());
    writeLoginDetails("alice", kAlice, "a@x.com", "alices-pw");
    writeLoginDetails("bob", kBob, "b@x.com", "bobs-pw");
    writeLoginDetails("carol", kCarol, "a@x.com", "carols-guess");

    // alice's account status: switched off on the dashboard. bob's: nothing
    // stored, so the server answers "noop".
    stub->control("POST", "/remote/store",
                  Value::makeDictionary({{"cname", Value(std::string("a@x.com") + kMachine + "alice_accstatus")},
                                         {"content", Value(urlEncode::encodePerRequirement(
                                                         "<item disable=\"1\" block=\"0\" hiddenFlag=\"0\"/>"))}})
                      .toJson());
  }

  static Value bound(const std::string& account) {
    return Value::makeDictionary({{"account", Value(account)}, {"credential", Value("c")}, {"confirmed", Value(true)}});
  }
  // Login details for remote management, the user's own file: a personal
  // account (no administrator dashboard) unless `extra` says otherwise; its
  // members replace the defaults.
  void writeLoginDetails(const std::string& user, uid_t uid, const std::string& account, const std::string& password,
                         const Value& extra = Value::makeDictionary()) {
    const std::string home = root.at("home/" + user);
    const std::string path = home + "/.local/share/tarsel/LastUserLoginDetails.plist";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Value details = Value::makeDictionary({{"isVexlo", Value(true)},
                                           {"Username", Value(account)},
                                           {"TarselUsername", Value(account)},
                                           {"Password", Value(MervoExtension::encryptedString(password))},
                                           {"Plan", Value("Personal")},
                                           {"remote_manage_server_https", Value("127.0.0.1")}});
    for (const auto& [key, value] : extra.dictionary()) details.set(key, value);
    ASSERT_TRUE(writePlistFile(path, details, PlistFormat::Xml, 0600).isOk());
    for (std::filesystem::path p = path; p.string().size() > home.size(); p = p.parent_path())
      ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
  }
  // "uid pwd" of every server-time request, in any order.
  std::multiset<std::string> serverTimeLogins() const {
    std::multiset<std::string> out;
    for (const Value& r : stub->requestsTo("/tarsel/viewjsp/RemoteLogin.jsp")) {
      const Value* form = r.get("form");
      out.insert(form ? form->stringFor("uid") + " " + form->stringFor("pwd") : std::string("(no form)"));
    }
    return out;
  }
  // The channels of the "sub" requests (the form reader keeps the body's
  // leading "?" on the first name).
  std::multiset<std::string> subscriptions() const {
    std::multiset<std::string> out;
    for (const Value& r : stub->requestsTo("/sub")) {
      const Value* form = r.get("form");
      if (!form || !form->isDictionary()) continue;
      out.insert(form->contains("cname") ? form->stringFor("cname") : form->stringFor("?cname"));
    }
    return out;
  }
  // alice's application settings with her account's partial exclusions
  // {"old"} (hers, as the store reads them); the file's path.
  std::string writeAlicesPartialExclusions() const {
    const std::string settings = root.at("home/alice/.local/share/tarsel/appDefaultSettings.plist");
    std::filesystem::create_directories(std::filesystem::path(settings).parent_path());
    EXPECT_TRUE(writePlistFile(settings, Value::makeDictionary({{"a@x.com", Value::makeDictionary(
                                                                                {{"Partial File Exclusion",
                                                                                  Value::makeDictionary({{"old", Value(true)}})}})}}))
                    .isOk());
    EXPECT_EQ(::lchown(settings.c_str(), kAlice, kAlice), 0);
    return settings;
  }
  Value remoteState() const {
    auto parsed = Value::fromJson(stub->control("GET", "/remote/state", ""));
    return parsed ? *parsed : Value();
  }
  std::string remoteTrace() const {
    return root.exists("var/lib/tarsel/logs/RemoteTrace.log") ? root.readFile("var/lib/tarsel/logs/RemoteTrace.log")
                                                              : "";
  }
  // The data messages a browser channel is given, oldest first: {seq, item}.
  void scriptChannel(const std::string& cname, const std::vector<std::pair<int, std::string>>& items) const {
    Value replies = Value::makeArray({});
    for (const auto& [seq, item] : items)
      replies.push(Value::makeDictionary({{"type", Value("data")},
                                            {"seq", Value(seq)},
                                            {"content", Value(urlEncode::encodePerRequirement(item))}}));
    stub->control("POST", "/remote/script",
                  Value::makeDictionary({{"cname", Value(cname)}, {"replies", replies}}).toJson());
  }
  // What the daemon answered on a web-console channel, oldest first (the
  // contents its "websock" requests carried, decoded).
  std::vector<std::string> consoleAnswers(const std::string& cname) const {
    std::vector<std::string> out;
    const Value state = remoteState();
    const Value* answers = state.get("answers") ? state.get("answers")->get(cname) : nullptr;
    if (!answers) return out;
    for (std::size_t i = 0; i < answers->size(); ++i) {
      const Value& a = answers->at(i);
      if (a.size() < 2 || a.at(0).asString() != "websock") continue;
      out.push_back(urlEncode::decodePerRequirement(a.at(1).asString()));
    }
    return out;
  }
  // Switches alice's account on and lists one browser, B1, watching her computer.
  void aliceWatchedBy(const Value& lists) const {
    stub->control("POST", "/remote/store",
                  Value::makeDictionary({{"cname", Value(std::string("a@x.com") + kMachine + "alice_accstatus")},
                                         {"content", Value(urlEncode::encodePerRequirement(
                                                         "<item disable=\"0\" block=\"0\" hiddenFlag=\"0\"/>"))}})
                      .toJson());
    stub->control("POST", "/remote/browsers",
                  Value::makeDictionary({{"cname", Value("a@x.com_browser")}, {"lists", lists}}).toJson());
  }
  static Value browserEntry(const std::string& bid, int age) {
    return Value::makeDictionary({{"bid", Value(bid)}, {"stage", Value(std::string(kMachine) + "alice")},
                                  {"age", Value(age)}, {"pname", Value("alice")}});
  }
  static std::string ping(const std::string& profile, const std::string& account) {
    return R"({"type":"PingFromMonitor","data":{"profileName":")" + profile + R"(","tarselUserName":")" + account +
           R"("}})";
  }

  StubKeyTable web;
  std::unique_ptr<StubServer>& stub = web.stub;
  std::string& keyTable = web.keyTable;
};

}  // namespace tarsel::test
