/*
 * Runs the daily notice request: a main-loop timer starts a short-lived thread that reads the
 * sign-in details, checks the stored fetch date and proxy, posts the form, parses the reply and
 * loads any pictures. Everything that touches the timer or the notice window goes back through
 * postToMain, which drops the work once the feed is being destroyed. The main loop and the threads
 * share the thread list under mutex_, an atomic count of runs and one finished flag per run.
 * Finished threads are joined on the main loop, and the destructor joins the rest, so a running
 * thread can use the feed's members throughout.
 */
#include "monitor/core/status/NotificationFeed.h"

#include <cmath>
#include <filesystem>

#include "foundation/files/AtomicFile.h"
#include "foundation/http/FormEncoding.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/UserAgent.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/values/KeyedArchive.h"
#include "monitor/core/MonitorFiles.h"
#include "monitor/core/WebRequestForms.h"

namespace tarsel::monitor {

namespace {

bool truthy(const Value* v) { return v && v->asBool(false); }

// A missing, unreadable or non-date file gives nullopt, which the gate treats as no earlier
// request, so the run asks the service.
std::optional<double> readFetchDate(const std::string& path) {
  auto bytes = readWholeFile(path, 1u << 20);
  if (!bytes) return std::nullopt;
  auto root = KeyedArchive::unarchive(*bytes);
  if (!root || !root->isScalar() || !root->scalar().isDate()) return std::nullopt;
  return root->scalar().date().secondsSince1970;
}

double seconds1970(Clock::WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The prefix is 8 characters, so the size test demands at least one character after it. The match
// is case-sensitive, and whitespace or quote characters anywhere reject the address.
bool isPlainHttpsAddress(const std::string& url) {
  return url.rfind("https://", 0) == 0 && url.size() > 8 && url.find_first_of(" \t\r\n\"'`") == std::string::npos;
}

// Blocks the calling thread until the reply or the failure. An empty body counts as a failure, and
// the size is checked once the whole body has arrived.
std::optional<std::string> httpsPicture(const std::string& url) {
  auto body = sendAndWait(getRequest(url, 20.0)).body;
  if (!body || body->empty() || body->size() > NotificationFeed::kMaxPictureBytes) return std::nullopt;
  return body;
}

}  // namespace

// Collects what the parser hands over on the feed thread.
class NotificationFeed::ListReceiver : public MervoEventsXMLParserDelegate {
 public:
  std::vector<Value> lists;
  void parsedData(const Value&) override { monitorTrace("MervoEventsXMLParser: parsedData Called"); }
  void parsedListingOutput(const Value& entries) override { lists.push_back(entries); }
  void parseError(const std::string&, const std::string&) override {
    monitorTrace("MervoEventsXMLParser: Parse Error Called");
  }
};

// services_ is declared before clock_ and loop_, so both can be bound from the member after the
// move. The loop pointer is dereferenced here and must not be null.
NotificationFeed::NotificationFeed(Services services)
    : services_(std::move(services)),
      clock_(services_.clock ? *services_.clock : services_.loop->clock()),
      loop_(*services_.loop) {}

// Clearing the flag first turns work already posted to the loop into a no-op. The threads are then
// moved out under the lock and joined without it; a run still waiting on the network holds up
// destruction until it ends.
NotificationFeed::~NotificationFeed() {
  *alive_ = false;
  stop();
  std::vector<Run> threads;
  {
    MutexLock lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& run : threads) run.thread.join();
}

std::size_t NotificationFeed::runningThreads() const { return static_cast<std::size_t>(running_->load()); }

std::size_t NotificationFeed::unjoinedThreads() const {
  MutexLock lock(mutex_);
  return threads_.size();
}

// Moves the finished runs out under the lock and joins them after releasing it, so the list is
// never locked during a join. Runs still going stay in the list.
void NotificationFeed::joinFinishedThreads() {
  std::vector<Run> finished;
  {
    MutexLock lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->finished->load()) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The flag is set at the end of the run: these joins wait only for the
  // thread's last post and its exit.
  for (auto& run : finished) run.thread.join();
}

std::string NotificationFeed::fetchDatePath(const std::string& account) const {
  return userKeyPathFor(services_.home, "NotificationFilePath", account);
}

// The weak pointer outlives the feed, so callers may capture this: the work runs only if the flag
// still exists and is true.
void NotificationFeed::postToMain(std::function<void()> work) {
  std::weak_ptr<bool> alive = alive_;
  loop_.post([alive, work = std::move(work)] {
    if (auto a = alive.lock(); a && *a) work();
  });
}

void NotificationFeed::startAfterSignIn() {
  std::weak_ptr<bool> alive = alive_;
  loop_.performAfterDelay(this, std::chrono::seconds(30), [this, alive] {
    if (auto a = alive.lock(); a && *a) NotificationMessageDisplay(std::nullopt);
  });
  startDisplayNotificationTimerWithTimeInterval(kDay, true, std::nullopt);
}

// Also cancels the delayed first run set up by startAfterSignIn. Runs already on a thread
// continue, and a timerId_ of 0 means that no timer is set.
void NotificationFeed::stop() {
  if (timerId_) loop_.invalidateTimer(timerId_);
  timerId_ = 0;
  loop_.cancelPreviousPerformRequestsWithTarget(this);
}

void NotificationFeed::startDisplayNotificationTimerWithTimeInterval(double seconds, bool repeats,
                                                                     const std::optional<std::string>& userInfo) {
  if (timerId_) loop_.invalidateTimer(timerId_);
  timerState_ = TimerState{seconds, repeats, userInfo};
  const auto interval = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
  std::weak_ptr<bool> alive = alive_;
  timerId_ = loop_.scheduleTimer(interval, repeats, [this, alive, userInfo, repeats] {
    if (auto a = alive.lock(); !a || !*a) return;
    // A one-shot timer is spent once it fires. Clearing the id before the run starts makes timer()
    // report none and keeps a later replacement from invalidating an old id.
    if (!repeats) timerId_ = 0;
    NotificationMessageDisplay(userInfo);
  });
}

void NotificationFeed::NotificationMessageDisplay(const std::optional<std::string>& userInfo) {
  // Must come before the lock below, because joinFinishedThreads takes mutex_ itself.
  joinFinishedThreads();
  MutexLock lock(mutex_);
  // Counted before the thread exists, so runningThreads() includes the run from the start. The
  // thread holds its own references to the counter and the flag.
  running_->fetch_add(1);
  auto running = running_;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, userInfo, running, finished] {
    callNotificationURLonBackground(userInfo);
    running->fetch_sub(1);
    // Set before the post below; otherwise the posted join could find the flag still false and
    // leave the thread in the list.
    finished->store(true);
    // The destructor joins every thread before `this` goes: still here.
    postToMain([this] { joinFinishedThreads(); });
  });
  threads_.push_back(Run{std::move(thread), std::move(finished)});
}

void NotificationFeed::callNotificationURLonBackground(const std::optional<std::string>& userInfo) {
  // 1. The account and its password.
  const Value details = readDictionaryAt(services_.lastLoginDetails).value_or(Value::makeDictionary());
  // The flag picks which pair of keys supplies the credentials. The fetch-date path uses
  // TarselUsername in both cases.
  const bool storageService = truthy(details.get("isVexlo"));
  const std::string account = details.stringFor(storageService ? "Username" : "TarselUsername");
  const std::string password = unscrambled(details.stringFor(storageService ? "Password" : "TarselPassword"));
  const std::string datePath = fetchDatePath(details.stringFor("TarselUsername"));

  // 2. The 24-hour gate.
  const double now = seconds1970(clock_.now());
  bool ask = true;
  if (auto last = readFetchDate(datePath)) {
    const double elapsed = now - *last;
    // Whole hours up to 23 close the gate. At 82800 s elapsed the result is 23, so no request is
    // made and the one-shot timer gets 86400 - 82800 = 3600 s; at 86400 s the result is 24 and the
    // run asks.
    if (std::floor(elapsed / 3600.0) <= 23) {
      const double remaining = kDay - elapsed > 0 ? kDay - elapsed : kDay;
      postToMain([this, remaining] { startDisplayNotificationTimerWithTimeInterval(remaining, false, "startTimer"); });
      ask = false;
    }
  }
  // 3. The proxy check.
  if (ask && !(services_.proxy ? services_.proxy->proxyCheck() : monitorProxyCheck())) {
    monitorTrace("Proxy Failure: Parse Error Called");
    ask = false;
  }
  if (ask) {
    // 4. The request; 5. the reply, then the date whatever the request brought.
    const std::string url = accountServiceAddress("/cgi-bin/get_desktop_notification.cgi");
    const HttpRequest request =
        formRequest(url, "username=" + percentEscapeFormValue(account) + "&password=" + percentEscapeFormValue(password));
    const auto body = sendAndWait(request).body;
    ListReceiver receiver;
    MervoEventsXMLParser parser;
    parser.setDelegate(&receiver);
    // A failed request is parsed as an empty text. The receiver only collects lists, so handling,
    // with its picture downloads, begins after parsing has ended.
    parser.parseXMLFile(body.value_or(""));
    for (const Value& list : receiver.lists) handleList(list);
    if (!datePath.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(datePath).parent_path(), ec);
      // Stores the time taken before the request, so the 24 hours count from the gate check and
      // not from the end of the downloads.
      auto archived = KeyedArchive::archivedData(ArchiveValue(Value::dateFromSeconds1970(now)));
      if (!archived || !writeFileAtomically(datePath, *archived, 0600))
        monitorTrace("Monitor: the notification fetch date could not be written");
    }
  }
  // 6. A run of the one-shot timer sets up the repeating timer again.
  if (userInfo) postToMain([this] { startDisplayNotificationTimerWithTimeInterval(kDay, true, std::nullopt); });
}

void NotificationFeed::handleList(const Value& entries) {
  monitorTrace("Monitor: notification entries " + entries.toJson());
  // Fewer than three entries is treated as no notice: nothing is displayed, and the upgrade button
  // is restored unless the account is a business one. Without an account service the user counts
  // as non-business.
  if (entries.size() < 3) {
    postToMain([this] {
      if (!(services_.account && services_.account->isBusinessUser()) && services_.notices)
        services_.notices->resetUpgradeButton();
    });
    return;
  }
  // The notice's members; pictures are loaded here, off the main thread.
  Value notice = Value::makeDictionary();
  for (const Value& entry : entries.array()) {
    if (!entry.isDictionary() || entry.dictionary().empty()) continue;
    // The first key decides the kind of entry, except for desc, which is found at any position.
    // Entries that match no case are skipped.
    const std::string first = entry.dictionary().begin()->first;
    if (first == "TITLE") {
      notice.set("TITLE", Value(entry.stringFor("TITLE")));
    } else if (entry.contains("desc")) {
      notice.set("desc", Value(entry.stringFor("desc")));
    } else if (first == "LHS_IMG" || first == "Button_IMG") {
      const std::string url = entry.stringFor(first);
      if (!isPlainHttpsAddress(url)) {
        monitorTrace("Monitor: notification picture not loaded: not an https address");
        continue;
      }
      // The size limit is applied again here because a supplied loader need not enforce it. A
      // failed or oversized picture just leaves its key out of the notice.
      auto bytes = services_.pictures ? services_.pictures->loadPicture(url) : httpsPicture(url);
      if (bytes && bytes->size() <= kMaxPictureBytes)
        notice.set(first, Value(Value::Data(bytes->begin(), bytes->end())));
    } else if (first == "Button_LINK") {
      notice.set("Button_LINK", Value(entry.stringFor("Button_LINK")));
    }
  }
  postToMain([this, notice] {
    // The sign-in details are read again on the main loop, so the window's details belong to the
    // account stored at display time. The notice's keys then replace those details, and keys it
    // lacks keep their existing values.
    const Value login = readDictionaryAt(services_.lastLoginDetails).value_or(Value::makeDictionary());
    Value details = services_.notices ? services_.notices->noticeDetails(login.stringFor("TarselUsername"))
                                            : Value::makeDictionary();
    if (!details.isDictionary()) details = Value::makeDictionary();
    for (const auto& [key, value] : notice.dictionary()) details.set(key, value);
    if (services_.notices) services_.notices->displayNotice(details);
  });
}

}  // namespace tarsel::monitor
