// Which received messages may be handled, from whom.
#include "daemon/core/messages/MessageGuard.h"

#include <gtest/gtest.h>

#include "daemon/core/messages/MessageTable.h"

namespace tarsel {
namespace {

// alice (1000) and bob (1001), each signed in to an account of their own.
class TwoSenders final : public MessageSenderService {
 public:
  // Only uids 1000 and 1001 have a name here. Root (0) has none, so the rows that accept root
  // below can't owe it to this lookup.
  std::optional<std::string> userNameOfUid(uid_t uid) const override {
    if (uid == 1000) return "alice";
    if (uid == 1001) return "bob";
    return std::nullopt;
  }
  // The two profiles have different accounts, so a case can pair bob's profile with alice's
  // account and see whether each name is checked by itself.
  std::optional<std::string> accountOfProfile(const std::string& profile) const override {
    if (profile == "alice") return "alice@example.com";
    if (profile == "bob") return "bob@example.com";
    return std::nullopt;
  }
  bool hasProfile(uid_t uid) const override { return uid == 1000 || uid == 1001; }
};

// Sets just the senders and leaves the other services at their defaults. Each call makes a new
// TwoSenders, so no state passes from one check to the next.
MessageGuard::Services twoSenders() {
  MessageGuard::Services s;
  s.senders = std::make_shared<TwoSenders>();
  return s;
}

// An unknown name gives 0 instead of an error, so a misspelt message in a table below would
// silently test message 0.
std::int32_t n(std::string_view name) { return MessageTable::messageEnum(name); }

TEST(MessageGuard, ProfilesBelongToTheirOwnUserOrRoot) {
  struct Case {
    const char* what;
    std::int32_t number;
    Value data;
    // nullopt means that the peer's uid isn't known. That differs from 0, which is root and may
    // act for anyone.
    std::optional<uid_t> peer;
    bool accepted;
  };
  // Both names belong to alice, so whether this value is accepted depends on the peer alone: 1000
  // and 0 pass, while 1001, 65534 and an unknown peer don't.
  const Value alicePing = Value::makeDictionary({{"profileName", "alice"}, {"tarselUserName", "alice@example.com"}});
  const Case cases[] = {
      {"own profile", n("PingFromMonitor"), alicePing, 1000, true},
      {"root for anyone", n("PingFromMonitor"), alicePing, 0, true},
      {"another user's profile", n("PingFromMonitor"), alicePing, 1001, false},
      {"a uid without account", n("PingFromMonitor"), alicePing, 65534, false},
      {"unknown peer", n("PingFromMonitor"), alicePing, std::nullopt, false},
      {"Profile key", n("BackupRestore"),
       Value::makeDictionary({{"JobType", "IntBackup"}, {"State", "Stop"}, {"Profile", "alice"}, {"UserName", "x"}}),
       1001, false},
      {"ProfileName key", n("RecreateArchiveCleanupDB"), Value::makeDictionary({{"ProfileName", "alice"}}), 1001, false},
      {"account of own profile", n("MachineDelete"), Value::makeDictionary({{"tarselUserName", "alice@example.com"}}),
       1000, true},
      {"account of another profile", n("MachineDelete"),
       Value::makeDictionary({{"tarselUserName", "alice@example.com"}}), 1001, false},
      {"account by root", n("StopAllChannel"), Value::makeDictionary({{"UserName", "alice@example.com"}}), 0, true},
      {"names nobody", n("StopSizeCalculation"), Value(""), 1001, true},
      {"another account beside one's own profile", n("BackupRestore"),
       Value::makeDictionary(
           {{"JobType", "IntBackup"}, {"State", "Stop"}, {"Profile", "bob"}, {"UserName", "alice@example.com"}}),
       1001, false},
      {"own account beside own profile", n("BackupRestore"),
       Value::makeDictionary(
           {{"JobType", "IntBackup"}, {"State", "Stop"}, {"Profile", "bob"}, {"UserName", "bob@example.com"}}),
       1001, true},
      {"another account under \"Username\"", n("CalculateSize"),
       Value::makeDictionary({{"Username", "alice@example.com"}}), 1001, false},
      {"empty names", n("CalculateSize"), Value::makeDictionary({{"tarselUserName", ""}}), 65534, false},
      {"an empty profile beside a real account", n("StopSync"),
       Value::makeDictionary({{"profileName", ""}, {"tarselUserName", "bob@example.com"}}), 1001, false},
      {"registration without names", n("PingFromMonitor"), Value::makeDictionary(), 1001, false},
      {"folder repair by a profile's user", n("SetPermisson"), Value(""), 1001, true},
      {"folder repair by a uid without profile", n("SetPermisson"), Value(""), 65534, false},
      {"folder repair, unknown peer", n("SetPermisson"), Value(""), std::nullopt, false},
  };
  for (const auto& c : cases) {
    // check() returns the reason for a refusal, and an empty string means accepted. The next line
    // therefore compares emptiness with `accepted`, and prints the reason if a row fails.
    const std::string why = MessageGuard::check(c.number, c.data, c.peer, twoSenders());
    EXPECT_EQ(why.empty(), c.accepted) << c.what << ": " << why;
  }
}

// The peer is root in each row, so a refusal can't come from missing rights and has to come from
// the shape of the data or the form of a name.
TEST(MessageGuard, ShapeAndNamesAreCheckedBeforeRights) {
  struct Case {
    const char* what;
    const char* message;
    Value data;
    const char* reason;  // empty: accepted
  };
  // The last two rows show that an object isn't demanded of every message: ScThrottlechanged takes
  // a bare number and SetPermisson takes no data at all.
  const Case cases[] = {
      {"data a string", "PingFromMonitor", Value("alice"), "\"data\" is not an object"},
      {"data an array", "Logout", Value::makeArray({Value("a")}), "\"data\" is not an object"},
      {"data missing", "NormalLogin", Value(), "\"data\" is not an object"},
      {"profile a number", "PingFromMonitor", Value::makeDictionary({{"profileName", 5}}), "is not a string"},
      {"account an object", "Logout", Value::makeDictionary({{"tarselUserName", Value::makeDictionary()}}),
       "is not a string"},
      {"path in profile", "PingFromMonitor", Value::makeDictionary({{"profileName", "../root"}}), "not a plain name"},
      {"slash in account", "CalculateSize", Value::makeDictionary({{"tarselUserName", "a/b"}}), "not a plain name"},
      {"line feed in account", "MachineDelete", Value::makeDictionary({{"tarselUserName", "a\nb"}}),
       "not a plain name"},
      {"JobType a number", "BackupRestore", Value::makeDictionary({{"JobType", 1}}), "\"JobType\" is not a string"},
      {"DBPath an array", "LocalReIndexing", Value::makeDictionary({{"DBPath", Value::makeArray()}}),
       "\"DBPath\" is not a string"},
      {"throttle value as a number", "ScThrottlechanged", Value(40), ""},
      {"permission request without data", "SetPermisson", Value(), ""},
  };
  for (const auto& c : cases) {
    const std::string why = MessageGuard::check(MessageTable::messageEnum(c.message), c.data, uid_t{0}, twoSenders());
    // Accepted rows need a branch of their own: find("") succeeds in any string, so the search
    // below would pass even if the message were refused.
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(why.empty()) << c.what << ": " << why;
    } else {
      EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
  }
}

// The spellings are part of the protocol, odd ones included: "SetPermisson" is 9, while the
// correctly spelt word is unknown and gives 0. Case counts too, as "pingfrommonitor" shows.
TEST(MessageTable, NamesAndNumbersKeepTheirSpellings) {
  EXPECT_EQ(MessageTable::messageEnum("SetPermisson"), 9);
  EXPECT_EQ(MessageTable::messageEnum("SetPermission"), 0);
  EXPECT_EQ(MessageTable::messageEnum("pingfrommonitor"), 0);
  EXPECT_EQ(MessageTable::messageEnum("PingFromMonitor"), 14);
  EXPECT_EQ(MessageTable::messageEnum("clientCoreOperation"), 37);
  EXPECT_EQ(MessageTable::messageEnum("StopSync"), 50);
  EXPECT_EQ(MessageTable::messageEnum("OpenDesktopNotification"), 0);
  // These numbers are gaps in the table. nameOf() answers them with an empty name, which the round
  // trip below relies on to skip them.
  for (std::int32_t i : {16, 17, 18, 36, 46}) EXPECT_TRUE(MessageTable::nameOf(i).empty()) << i;
  for (std::int32_t i : {0, 1, 2, 4, 5, 6, 7, 8, 10, 26, 30, 45}) EXPECT_FALSE(MessageTable::isHandled(i)) << i;
  // Round trip: each number up to 50 that has a name must be found again under that name, so two
  // numbers can't share a spelling.
  for (std::int32_t i = 0; i <= 50; ++i) {
    const auto name = MessageTable::nameOf(i);
    if (!name.empty()) {
      EXPECT_EQ(MessageTable::messageEnum(name), i) << name;
    }
  }
}

}  // namespace
}  // namespace tarsel
