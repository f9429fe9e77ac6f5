/*
 * Runs real channel operations against a local stub server and lets a test see both ends of the
 * exchange. A test scripts the replies for one channel name, starts the channel with run(), moves
 * the virtual clock until enough requests have arrived, then reads them back through sentOn().
 * What a channel passes inward lands in FakeOwner and its TableHandler, which lock their records
 * because channels work on other threads than the test. Channels run until they are stopped, so
 * the fixture keeps each one given to run() and stops it on teardown; a test that queues a channel
 * itself must add it to ops_.
 */
#pragma once
// Shared set-up of the browser-channel tests: the stub server, a virtual
// clock, the remote run loop, the channel queue, and a fake owner of a
// browser's channels that records what they hand it.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/remote/channels/BrowserChannelOwner.h"
#include "daemon/remote/channels/ChannelRequestHandler.h"
#include "daemon/remote/long_poll/LongPollProtocol.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/urlEncode.h"
#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Eventually.h"
#include "tests/support/StubServer.h"

namespace tarsel::test {

// Monitors that take every message and keep none.
class NoMonitors final : public MonitorMessageService {
 public:
  void toMonitors(const Value&, long, const std::optional<std::string>&) override {}
  void toClientsOfAccount(const Value&, long, const std::string&) override {}
  void toClientOfProfile(const Value&, long, const std::string&, const std::string&) override {}
};

// A handler that answers commands from a table and records every request.
class TableHandler final : public remote::ChannelRequestHandler {
 public:
  // Fill this before the channel starts: the handler's mutex does not cover a test writing to it.
  std::map<std::string, std::string> answers;  // command text -> answer ("" none)
  void parseData(const Value& data, const std::optional<std::string>&) override {
    std::lock_guard lock(mu_);
    documents_.push_back(data.asString());
  }
  // The command is recorded before the lookup, so commands() also lists those that get no answer.
  std::optional<Value> parseWebSockData(const Value& data, const std::optional<std::string>&) override {
    std::lock_guard lock(mu_);
    commands_.push_back(data.asString());
    auto it = answers.find(data.asString());
    if (it == answers.end() || it->second.empty()) return std::nullopt;
    return Value(it->second);
  }
  // Returns a copy made under the lock, so a test can poll it while the channel's thread is still
  // appending.
  std::vector<std::string> documents() const {
    std::lock_guard lock(mu_);
    return documents_;
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> documents_;
  std::vector<std::string> commands_;
};

class FakeOwner final : public remote::BrowserChannelOwner {
 public:
  // Encrypted once per owner, so a test can compare the "st" field of each request with this same
  // text.
  std::string st = urlEncode::encryptServerTime(std::int64_t{1700000000});
  // Null unless a test sets it, which is how the case of an owner without a handler is made.
  std::shared_ptr<TableHandler> handler;
  // Atomic because a test flips it while channel threads read it.
  std::atomic<bool> reachable{true};
  std::string channelServerTime() const override { return st; }
  bool isNetworkReachable() const override { return reachable.load(); }
  void receivedCoreOperationMessageWithDetails(const OperationStartRequest& request) override {
    std::lock_guard lock(mu_);
    starts_.push_back(request.toValue());
  }
  std::shared_ptr<remote::ChannelRequestHandler> requestHandler() override { return handler; }
  std::vector<Value> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Value> starts_;
};

class BrowserChannelsTest : public HttpTest {
 protected:
  BrowserChannelsTest() : loop_("remote", &clock_) {
    // A channel occupies its slot for as long as it runs, so the limit must leave room for the
    // channels a test runs side by side.
    channels_.setMaxConcurrentOperationCount(16);
    startStub();
  }
  ~BrowserChannelsTest() override {
    // The stop has to reach the channels before the wait below, which would otherwise never
    // return. Both happen in the destructor's body, while the clock and the queue still exist.
    for (auto& op : ops_) op->setStopOperation(true);
    channels_.waitUntilAllOperationsAreFinished();
  }
  remote::LongPollClient client() const { return remote::LongPollClient("127.0.0.1", std::to_string(stub_->port()), {}); }
  // Keeps one reference for teardown and returns another, so the test can inspect or stop the
  // running channel.
  template <typename Channel, typename... Args>
  std::shared_ptr<Channel> run(Args&&... args) {
    auto op = std::make_shared<Channel>(std::forward<Args>(args)...);
    ops_.push_back(op);
    channels_.addOperation(op);
    return op;
  }
  // Replies the stub gives the channel's next requests, oldest first.
  void script(const std::string& cname, const Value& replies) const {
    stub_->control("POST", "/remote/script", Value::makeDictionary({{"cname", cname}, {"replies", replies}}).toJson());
  }
  static Value data(std::int64_t seq, const std::string& text) {
    return Value::makeDictionary(
        {{"type", "data"}, {"seq", seq}, {"content", urlEncode::encodePerRequirement(text)}});
  }
  // The requests of one channel, oldest first: the verb and the body's fields
  // ("content" kept as sent, the others percent-decoded).
  struct Sent {
    std::string verb;
    std::map<std::string, std::string> fields;
    // A missing field and an empty one both read as ""; use has() where the difference matters.
    std::string field(const std::string& name) const {
      auto it = fields.find(name);
      return it == fields.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return fields.count(name) != 0; }
  };
  std::vector<Sent> sentOn(const std::string& cname) const {
    std::vector<Sent> out;
    const Value all = stub_->requests();
    for (const Value& r : all.array()) {
      // Dropping the first character turns the path "/sub" into the verb "sub".
      Sent s{r.stringFor("path").substr(1), recordedBodyFields(r.stringFor("body"))};
      // The stub records the requests of all channels together, so they are told apart by their
      // "cname" field.
      if (s.field("cname") == cname) out.push_back(std::move(s));
    }
    return out;
  }
  // n counts from the start of the test, not from this call, so a later wait must ask for a higher
  // total.
  bool untilSent(const std::string& cname, std::size_t n) {
    return runClockUntil(clock_, [&] { return sentOn(cname).size() >= n; }, std::chrono::seconds(60),
                         std::chrono::milliseconds(700));
  }

  // Members are destroyed in reverse order, so the clock, declared first, outlives the loop, the
  // queue and the channels that use it.
  VirtualClock clock_;
  DispatchQueue loop_;
  OperationQueue channels_{"channels"};
  std::vector<std::shared_ptr<remote::LongPollChannel>> ops_;
};

}  // namespace tarsel::test
