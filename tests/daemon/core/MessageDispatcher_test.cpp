// The way in of every received message: the type check, the root-only script
// commands, the table lookup, the sign-in hook and the guard, before the
// handler sees the message.
#include "daemon/core/messages/MessageDispatcher.h"

#include <gtest/gtest.h>

#include "daemon/core/socket/LocalSocketConnection.h"
#include "platform/FakeAccounts.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

// Records what the dispatcher handed over, one line per call.
class RecordingHandler final : public DaemonMessageHandler {
 public:
  void handleScriptCommand(const std::string& type) override { calls.push_back("script " + type); }
  bool recordSignIn(std::int32_t, const Value& data, std::optional<uid_t> peer, std::function<void()> again) override {
    calls.push_back("sign-in " + data.stringFor("profileName") + " by " + (peer ? std::to_string(*peer) : "?"));
    if (!keep) return false;
    kept.push_back(std::move(again));
    return true;
  }
  void handleMessage(std::int32_t, const std::string& type, const Value& data,
                     const std::shared_ptr<MonitorConnection>&) override {
    calls.push_back("handle " + type);
    handled.push_back(data);
  }
  std::optional<std::string> accountOfProfile(const std::string& profile) const override {
    auto it = accounts.find(profile);
    if (it == accounts.end()) return std::nullopt;
    return it->second;
  }
  void traceDispatch(const std::string& line) const override { traces.push_back(line); }

  std::map<std::string, std::string> accounts;  // profile -> recorded account
  std::vector<std::string> calls;
  std::vector<Value> handled;  // the data of each handled message
  bool keep = false;                       // keep sign-ins, as while a claim is being confirmed
  std::vector<std::function<void()>> kept;  // their dispatch anew
  mutable std::vector<std::string> traces;
};

std::shared_ptr<MonitorConnection> peer(uid_t uid) {
  return std::make_shared<LocalSocketConnection>(-1, 1, 2, uid, LocalSocketConnection::ServerLink{});
}

Value registration(const std::string& profile, const std::string& account) {
  return Value::makeDictionary({{"profileName", Value(profile)}, {"tarselUserName", Value(account)}});
}

class MessageDispatcherTest : public ::testing::Test {
 protected:
  MessageDispatcherTest() {
    root.writeFile("/home/alice/.keep", "");
    users->add("alice", 1000, root.at("/home/alice"));
    users->add("bob", 1001, root.at("/home/bob"));
    handler.accounts["alice"] = "a@example.com";
  }

  TempRoot root;
  std::shared_ptr<FakeAccounts> users = std::make_shared<FakeAccounts>();
  RecordingHandler handler;
  MessageDispatcher dispatcher{users, handler};
};

TEST_F(MessageDispatcherTest, AMessageWithoutATextTypeIsTracedAndDropped) {
  dispatcher.dispatch(Value(7), registration("alice", "a@example.com"), peer(0));
  dispatcher.dispatch(Value(), Value(), nullptr);
  EXPECT_TRUE(handler.calls.empty());
  ASSERT_EQ(handler.traces.size(), 2u);
  EXPECT_NE(handler.traces[0].find("without a text \"type\""), std::string::npos) << handler.traces[0];
}

TEST_F(MessageDispatcherTest, ScriptCommandsRunOnlyForRootOrTheDaemonItself) {
  struct Case {
    const char* name;
    std::shared_ptr<MonitorConnection> from;
    bool runs;
  };
  const Case cases[] = {
      {"root", peer(0), true},
      {"inside the daemon", nullptr, true},
      {"a user", peer(1000), false},
  };
  for (const auto& c : cases) {
    handler.calls.clear();
    handler.traces.clear();
    dispatcher.dispatch(Value("CancelBackupCommand"), Value(), c.from);
    dispatcher.dispatch(Value("ShowProgressCommand"), Value(), c.from);
    if (c.runs) {
      EXPECT_EQ(handler.calls, (std::vector<std::string>{"script CancelBackupCommand", "script ShowProgressCommand"}))
          << c.name;
    } else {
      EXPECT_TRUE(handler.calls.empty()) << c.name;
      ASSERT_EQ(handler.traces.size(), 2u) << c.name;
      EXPECT_NE(handler.traces[0].find("only root may send it"), std::string::npos) << c.name;
    }
  }
}

TEST_F(MessageDispatcherTest, AnUnknownTypeIsDroppedWithoutATrace) {
  dispatcher.dispatch(Value("NoSuchMessage"), registration("alice", "a@example.com"), peer(0));
  EXPECT_TRUE(handler.calls.empty());
  EXPECT_TRUE(handler.traces.empty());
}

TEST_F(MessageDispatcherTest, TheSignInHookSeesEveryTableMessageAndTheGuardDecidesWhatIsHandled) {
  struct Case {
    const char* name;
    std::shared_ptr<MonitorConnection> from;
    Value data;
    std::vector<std::string> calls;
    const char* refusal;  // part of the trace line; null when handled
  };
  const Case cases[] = {
      {"a user registering its own profile with its recorded account", peer(1000),
       registration("alice", "a@example.com"),
       {"sign-in alice by 1000", "handle PingFromMonitor"}, nullptr},
      {"root for any profile", peer(0), registration("bob", "b@example.com"),
       {"sign-in bob by 0", "handle PingFromMonitor"}, nullptr},
      {"a user naming another user's profile", peer(1000), registration("bob", "b@example.com"),
       {"sign-in bob by 1000"}, "refused"},
      {"a user naming an account not recorded for its profile", peer(1000), registration("alice", "x@example.com"),
       {"sign-in alice by 1000"}, "refused"},
      {"a profile name that is a path", peer(0), registration("../alice", "a@example.com"),
       {"sign-in ../alice by 0"}, "refused"},
  };
  for (const auto& c : cases) {
    handler.calls.clear();
    handler.traces.clear();
    dispatcher.dispatch(Value("PingFromMonitor"), c.data, c.from);
    EXPECT_EQ(handler.calls, c.calls) << c.name;
    if (c.refusal) {
      ASSERT_EQ(handler.traces.size(), 1u) << c.name;
      EXPECT_NE(handler.traces[0].find("Message PingFromMonitor refused: "), std::string::npos) << handler.traces[0];
    } else {
      EXPECT_TRUE(handler.traces.empty()) << c.name;
    }
  }
}

// A message the handler keeps while a claim is confirmed goes no further; its
// dispatch anew runs the sign-in hook and the guard again, on the account
// bound by then.
TEST_F(MessageDispatcherTest, AKeptSignInIsHandledOnlyWhenDispatchedAgainAndThenPassesTheGuard) {
  handler.keep = true;
  dispatcher.dispatch(Value("PingFromMonitor"), registration("bob", "b@example.com"), peer(1001));
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"sign-in bob by 1001"}));
  EXPECT_TRUE(handler.traces.empty());
  ASSERT_EQ(handler.kept.size(), 1u);

  handler.keep = false;
  handler.accounts["bob"] = "b@example.com";  // the claim was confirmed
  handler.kept.front()();
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"sign-in bob by 1001", "sign-in bob by 1001", "handle PingFromMonitor"}));

  // Refused: the message comes back with nothing bound and the guard refuses it.
  handler.calls.clear();
  handler.kept.clear();
  handler.keep = true;
  dispatcher.dispatch(Value("PingFromMonitor"), registration("bob", "x@example.com"), peer(1001));
  handler.keep = false;
  handler.kept.front()();
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"sign-in bob by 1001", "sign-in bob by 1001"}));
  ASSERT_EQ(handler.traces.size(), 1u);
  EXPECT_NE(handler.traces[0].find("Message PingFromMonitor refused: "), std::string::npos) << handler.traces[0];
}

// A user's "MachineDelete" is handed on naming the sender's own profile (it
// then acts there only); root's is handed on as sent (every profile of the
// account).
TEST_F(MessageDispatcherTest, AMonitorsMachineDeleteNamesTheSendersOwnProfile) {
  dispatcher.dispatch(Value("MachineDelete"), Value::makeDictionary({{"tarselUserName", Value("a@example.com")}}),
                      peer(1000));
  dispatcher.dispatch(Value("MachineDelete"), Value::makeDictionary({{"tarselUserName", Value("a@example.com")}}),
                      peer(0));
  ASSERT_EQ(handler.handled.size(), 2u) << (handler.traces.empty() ? "" : handler.traces.back());
  EXPECT_EQ(handler.handled[0].stringFor("profileName"), "alice");
  EXPECT_FALSE(handler.handled[1].contains("profileName"));
}

}  // namespace
}  // namespace tarsel::test
