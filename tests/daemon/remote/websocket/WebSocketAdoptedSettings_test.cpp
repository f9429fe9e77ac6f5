// The adopted computer's documents as the server's tables give them, applied
// by alice's notification-socket parser: what reaches her console handler
// (settings, schedule items, cleanup options) and her online set file.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/values/Plist.h"
#include "tests/daemon/remote/websocket/WebSocketParserFixture.h"

namespace tarsel::test {
namespace {

// The console handler's documents, as "<kind> <JSON>".
class RecordedDocuments final : public remote::ChannelRequestHandler {
 public:
  // Joins kind and JSON into one string, so a single comparison checks content, kind and order of
  // the calls. A missing kind would leave a leading space.
  void parseData(const Value& data, const std::optional<std::string>& kind) override {
    std::lock_guard lock(mu_);
    got_.push_back(kind.value_or("") + " " + data.toJson());
  }
  std::optional<Value> parseWebSockData(const Value&, const std::optional<std::string>&) override { return std::nullopt; }
  // Returns a copy made under the lock, so a caller can compare it while documents may still be
  // arriving.
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

class WebSocketAdoptedSettingsTest : public WebSocketParserTest {
 protected:
  // The base fixture is set up first; the recorder is then attached to client_ before a test
  // builds its parser.
  void SetUp() override {
    WebSocketParserTest::SetUp();
    client_->handler = documents_;
  }
  std::shared_ptr<RecordedDocuments> documents_ = std::make_shared<RecordedDocuments>();
};

TEST_F(WebSocketAdoptedSettingsTest, SettingsScheduleAndCleanupReachTheHandlerForThisProfile) {
  remote::WebSocketMessageParser parser(parserServices(), parserIdentity());
  const std::string home = root_.at("home/alice");
  // The raw string is cut to splice in alice's home path. The \r\n in it stays an escape until the
  // JSON is parsed and then separates two exclude entries, one under her Library/Caches and one
  // under /data.
  auto content = Value::fromJson(R"({
    "settings": [{"txt_mpc": "bobs-pc", "chk_noti": "1",
                  "lst_fullexclude": ")" + home + R"(/Library/Caches1\r\n/data/x1"}],
    "scheduler": [{"bksetname": "Default BackupSet_bob", "desknoti_mac": "1", "missch_mac": "1", "freq": "Daily"},
                  {"bksetname": "LocalBackupSet_bob_2", "freq": "Weekly"}],
    "config": [{"arch_cleanup_checked": "1"}]
  })");
  ASSERT_TRUE(content);
  parser.applyAdoptedSettings(*content);
  // The order matters: settings, then one call per schedule item, then the "config" row under the
  // kind "archivecleanup". The txt_mpc value and the cache folder under her home are gone, as are
  // desknoti_mac and missch_mac. Set names move from bob to alice, and "LocalBackupSet_bob_2" also
  // loses its "_2".
  EXPECT_EQ(documents_->got(),
            (std::vector<std::string>{
                R"(settings {"chk_noti":"1","lst_fullexclude":"/data/x1"})",
                R"(scheduler {"bksetname":"Default BackupSet_alice","freq":"Daily"})",
                R"(scheduler {"bksetname":"LocalBackupSet_alice","freq":"Weekly"})",
                R"(archivecleanup {"arch_cleanup_checked":"1"})",
            }));
}

TEST_F(WebSocketAdoptedSettingsTest, AnAdoptedOnlineSetIsMergedIntoAlicesSetAndOtherNamesAreSkipped) {
  remote::WebSocketMessageParser parser(parserServices(), parserIdentity());
  // The bkpcontent value is JSON inside a JSON string, hence the escaped quotes, and has to be
  // parsed a second time.
  auto content = Value::fromJson(R"({"backupset": [
      {"bkpsetname": "Default BackupSet_bob", "bkpcontent": "[{\"path\": \"/data/bobs\", \"chk\": \"1\"}]"},
      {"bkpsetname": "Other", "bkpcontent": "[{\"path\": \"/data/never\", \"chk\": \"1\"}]"}]})");
  ASSERT_TRUE(content);
  parser.applyAdoptedSettings(*content);
  auto set = readPlistFile(root_.at("home/alice/.local/share/tarsel/acct/backupReferenceFile.plist"));
  ASSERT_TRUE(set) << "no online set written";
  // The file holds bare paths without the chk flags. The path from "Other" is absent because that
  // name is not the default set's.
  EXPECT_EQ(set->toJson(), R"(["/data/bobs"])");
  // Backup sets go to the file and not through the console handler.
  EXPECT_TRUE(documents_->got().empty());
}

TEST_F(WebSocketAdoptedSettingsTest, MissingListsChangeNothing) {
  remote::WebSocketMessageParser parser(parserServices(), parserIdentity());
  // Covers an empty list and a value that is not a list; the next call passes something that is
  // not a dictionary. None of them may reach the handler.
  parser.applyAdoptedSettings(Value::makeDictionary({{"settings", Value::makeArray()}, {"scheduler", Value("x")}}));
  parser.applyAdoptedSettings(Value("not a dictionary"));
  EXPECT_TRUE(documents_->got().empty());
}

}  // namespace
}  // namespace tarsel::test
