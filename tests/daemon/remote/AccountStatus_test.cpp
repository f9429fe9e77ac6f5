// The account status of both flows: one value of the polling flow's
// subscription, and the web-socket flow's table read of the account record.
#include "daemon/remote/AccountStatus.h"

#include <mutex>

#include "daemon/remote/channels/ConnectedChannels.h"
#include "foundation/utils/urlEncode.h"
#include "tests/foundation/http/HttpTestSupport.h"

namespace tarsel::test {
namespace {

// Keeps the messages sent through toMonitors() and drops those for clients, so a status sent down
// either client route would not count as sent here. The lock lets sending and reading happen on
// different threads.
class SentToMonitors final : public MonitorMessageService {
 public:
  void toMonitors(const Value& message, long, const std::optional<std::string>&) override {
    std::lock_guard lock(mu_);
    sent_.push_back(message);
  }
  void toClientsOfAccount(const Value&, long, const std::string&) override {}
  void toClientOfProfile(const Value&, long, const std::string&, const std::string&) override {}
  std::vector<Value> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Value> sent_;
};

class AccountStatusTest : public HttpTest {
 protected:
  // Stores `xml` in the stub under the name `cname`, encoded before it goes into the JSON body. It
  // posts through stub_, so startStub() comes first.
  void storeDocument(const std::string& cname, const std::string& xml) const {
    stub_->control("POST", "/remote/store",
                   Value::makeDictionary({{"cname", cname}, {"content", urlEncode::encodePerRequirement(xml)}}).toJson());
  }
};

TEST_F(AccountStatusTest, OneValueOfThePollingStatus) {
  startStub();
  // The name is the user, "M1" and the profile run together, then "_accstatus", matching the
  // arguments given to accountStatusValue() below. No document is stored for bob, so his case
  // finds none.
  storeDocument("aliceM1alice_accstatus", "<item disable=\"1\" block=\"0\" hiddenFlag=\"true\"/>");
  storeDocument("carolM1carol_accstatus", "<item disable=\"0\" block=\"1\"/>");
  remote::LongPollClient client("127.0.0.1", std::to_string(stub_->port()), {});
  const std::string st = urlEncode::encryptServerTime(std::int64_t{1700000000});
  struct Case {
    std::string user;
    std::string parameter;
    std::string serverTime;
    bool answer;
  };
  // "disable" and "block" are read from attributes of the same name, but "hidden" from
  // "hiddenFlag". Both "1" and "true" count as yes: alice's disable="1" and hiddenFlag="true"
  // answer true, her block="0" false. An unknown parameter such as "other" answers false.
  const Case cases[] = {
      {"alice", "disable", st, true},
      {"alice", "block", st, false},
      {"alice", "hidden", st, true},
      {"alice", "other", st, false},
      {"alice", "disable", "", false},  // no server time, no request
      {"carol", "block", st, true},
      {"carol", "hidden", st, false},  // no "hiddenFlag": no
      {"bob", "disable", st, false},   // "noop": no document
  };
  for (const Case& c : cases)
    EXPECT_EQ(remote::accountStatusValue(client, c.serverTime, c.user, "M1", c.user, c.parameter), c.answer)
        << c.user << " " << c.parameter;
}

// Answers a read with `reply` whatever the request. A nullopt plays a read that failed, which is
// not the same as a reply holding no records.
class TableReader final : public remote::AccountRecordReader {
 public:
  std::optional<Value> reply;
  std::vector<Request> asked;
  std::optional<Value> read(const Request& request) override {
    asked.push_back(request);
    return reply;
  }
};

TEST_F(AccountStatusTest, NamesTheParentAccountWithoutASlash) {
  remote::AccountRecordQuery q{"st", "Alice@X.com", "alice", "M1", "rm.example", ""};
  auto request = remote::accountRecordRequest(q);
  EXPECT_EQ(request.url, "wss://rm.example:443/ws/vexlonotifydb/" +
                             urlEncode::base64EncodeData(std::string_view("alice@x.com")) + "/");
  EXPECT_EQ(request.table, "userinformation");
  EXPECT_EQ(request.content.toJson(),
            R"({"aname":"alice@x.com","cname":"alice@x.com","mid":"M1","operation":"pkey","pname":"alice"})");
  q.parentName = "???";  // Base64 "Pz8/"
  request = remote::accountRecordRequest(q);
  // The slash inside "Pz8/" would split the URL's path, so the fixed text "D6FE392AC567" takes its
  // place; the slash at the end is the path's own. The content is not part of the path and keeps
  // the plain name.
  EXPECT_EQ(request.url, "wss://rm.example:443/ws/vexlonotifydb/Pz8D6FE392AC567/");
  EXPECT_EQ(request.content.stringFor("aname"), "???");
}

TEST_F(AccountStatusTest, TheFirstRecordSwitchesBothValuesAndIsReturned) {
  const remote::AccountRecordQuery q{"st", "a@x.com", "alice", "M1", "rm.example", ""};
  struct Case {
    std::string what;
    std::optional<Value> reply;
    bool disabled;
    std::size_t members;
  };
  const Value removed = Value::makeDictionary({{"dk", true}, {"AddField4", 1}, {"mid", "M1"}});
  // An empty content list is a successful read: the account counts as on and the returned record
  // is an empty dictionary, hence 0 members.
  const Case cases[] = {
      {"switched off", Value::makeDictionary({{"content", Value::makeArray({removed})}}), true, 3},
      {"on", Value::makeDictionary({{"content", Value::makeArray({Value::makeDictionary({{"dk", false}})})}}), false, 1},
      {"no record", Value::makeDictionary({{"content", Value::makeArray()}}), false, 0},
  };
  for (const Case& c : cases) {
    TableReader reader;
    reader.reply = c.reply;
    SentToMonitors monitors;
    std::vector<std::string> held;
    const auto record = remote::checkAccountRecord(&reader, q, monitors, [&](const std::string& profile, const Value&) {
      held.push_back(profile);
    });
    // This tests the optional, not its contents, so an empty record passes. It has to stop the
    // test on failure because the next lines dereference `record`.
    ASSERT_TRUE(record) << c.what;
    EXPECT_TRUE(record->isDictionary()) << c.what;
    EXPECT_EQ(record->size(), c.members) << c.what;
    ASSERT_EQ(monitors.sent().size(), 1u) << c.what;
    EXPECT_EQ(monitors.sent()[0], remote::startStopMessage("alice", c.disabled, c.disabled)) << c.what;
    EXPECT_EQ(held, std::vector<std::string>{"alice"}) << c.what;
  }
}

// A read that failed, or a reply that is not a table's, says nothing about
// the account: it must never reach the monitor as "switched on".
TEST_F(AccountStatusTest, AnUnreadAccountRecordSendsNothingAndTracesWhy) {
  const remote::AccountRecordQuery q{"st", "a@x.com", "alice", "M1", "rm.example", ""};
  struct Case {
    std::string what;
    std::optional<Value> reply;
    bool withReader;
    std::string trace;
  };
  // The last case gives the same reply that counts as "on" in the test above, so the missing
  // reader alone makes the difference.
  const Case cases[] = {
      {"failed read", std::nullopt, true, "the table read failed"},
      {"not a dictionary", Value::makeArray(), true, "the reply holds no record list"},
      {"no content", Value::makeDictionary({{"error", "busy"}}), true, "the reply holds no record list"},
      {"content not a list", Value::makeDictionary({{"content", "dk"}}), true, "the reply holds no record list"},
      {"first record not a record", Value::makeDictionary({{"content", Value::makeArray({Value(1)})}}), true,
       "the first record is not a record"},
      {"no reader", Value::makeDictionary({{"content", Value::makeArray()}}), false, "skipped (no table reader)"},
  };
  for (const Case& c : cases) {
    TableReader reader;
    reader.reply = c.reply;
    SentToMonitors monitors;
    bool held = false;
    const std::string tracePath = "/var/lib/tarsel/logs/RemoteTrace.log";
    // The cases share one trace file, and three of them expect the same text, so the count is
    // compared with the one taken before the call: "the reply holds no record list" goes from 0 to
    // 1, then 2, then 3. Before the first trace the file may not exist, which counts as 0.
    const size_t before = countOf(root_.exists(tracePath) ? root_.readFile(tracePath) : "", c.trace);
    const auto record = remote::checkAccountRecord(c.withReader ? &reader : nullptr, q, monitors,
                                                   [&](const std::string&, const Value&) { held = true; });
    EXPECT_FALSE(record) << c.what;
    EXPECT_TRUE(monitors.sent().empty()) << c.what;
    EXPECT_FALSE(held) << c.what;
    EXPECT_EQ(countOf(root_.readFile(tracePath), c.trace), before + 1) << c.what;
  }
}

}  // namespace
}  // namespace tarsel::test
