/*
 * Turns one database-style read, write or adopt request into a single web-socket exchange and
 * blocks the calling thread until it ends. Both public overloads only build headers and then share
 * one path: the request is encoded up front, sent when the socket opens, and the latest decodable
 * message is the answer once the server closes. Callbacks and the waiting thread meet in a shared
 * State guarded by its mutex. The wait ends on a disconnect, a program stop or the time bound, and
 * the socket and heartbeat timer are torn down in each case.
 */
#include "daemon/remote/websocket/DBReadWriteWebSocketConnection.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "daemon/remote/websocket/WebSocketProtocol.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

// The mutex guards the members the callbacks and the waiting thread both change; frame is filled
// before the client exists and only read afterwards, so it is read without the lock.
struct DBReadWriteWebSocketConnection::State {
  std::mutex mu;
  std::condition_variable cv;
  // Set by the disconnect callback, and again by the waiting thread during teardown to keep a late
  // message from starting a heartbeat.
  bool finished = false;
  bool stopped = false;  // the program's stop came first
  std::optional<std::string> responseString;
  WebSocketEnd end;
  std::shared_ptr<WebSocketClient> socket;
  // 0 means no heartbeat is running; a nonzero id also blocks a second timer.
  RunLoop::TimerId pingTimer = 0;
  std::string frame;  // the request, sent when the socket opens
};

namespace {

// An array passes through unchanged and anything else becomes a one-element array, so {x:5}
// becomes [{x:5}] and "content" is a list in adopt and insert frames.
Value asList(const Value& v) {
  if (v.isArray()) return v;
  Value list = Value::makeArray();
  list.push(v);
  return list;
}

}  // namespace

// Clock, I/O thread and queue are dereferenced unchecked later, so a missing one fails here; the
// stop signal may be null and is tested at each use.
DBReadWriteWebSocketConnection::DBReadWriteWebSocketConnection(Services services) : s_(std::move(services)) {
  if (!s_.clock) throw std::invalid_argument("DBReadWriteWebSocketConnection: no clock");
  if (!s_.io) throw std::invalid_argument("DBReadWriteWebSocketConnection: no web-socket I/O thread");
  if (!s_.queue) throw std::invalid_argument("DBReadWriteWebSocketConnection: no remote queue");
}

DBReadWriteWebSocketConnection::~DBReadWriteWebSocketConnection() = default;

void DBReadWriteWebSocketConnection::trace(const std::string& line) const { remoteTrace(line); }

// Returns nothing for an operation other than adopt, read or write; the exchange then still
// connects but sends no frame.
std::optional<Value> DBReadWriteWebSocketConnection::requestFrame() const {
  Value frame = Value::makeDictionary();
  if (operationType_ == kAdopt) {
    frame.set("channeltype", Value("adopt"));
    frame.set("content", asList(content_));
    return frame;
  }
  if (operationType_ != kRead && operationType_ != kWrite) return std::nullopt;
  frame.set("table", Value(dbTableName_));
  for (const char* key : {"cname", "aname", "pname", "mid"})
    if (const Value* v = content_.get(key)) frame.set(key, *v);
  if (operationType_ == kWrite) {
    frame.set("channeltype", Value("insert"));
    if (const Value* inner = content_.get("content")) {
      frame.set("content", asList(*inner));
    } else {
      // Without an inner "content", the record is the whole content less the four routing keys
      // already copied to the frame's top level: {cname:"a", mid:"1", x:5} gives cname and mid on
      // top and content [{x:5}]. The copy keeps content_ intact for the traces and later calls.
      Value record = content_;
      if (record.isDictionary())
        for (const char* key : {"cname", "aname", "pname", "mid"}) record.dictionary().erase(key);
      frame.set("content", asList(record));
    }
  } else {
    frame.set("channeltype", Value("read"));
    if (const Value* op = content_.get("operation")) frame.set("operation", *op);
  }
  return frame;
}

std::optional<std::string> DBReadWriteWebSocketConnection::sendSynchronousRequestWithURL(const std::string& url,
                                                                                          const std::string& serverTime,
                                                                                          WebSocketEnd* end) {
  trace("DBReadWriteWebSocketConnection Connect. \t\t\t channel: " + dbTableName_ + " User: " +
        content_.stringFor("cname") + " profile:" + content_.stringFor("pname"));
  std::vector<HttpHeader> headers;
  if (operationType_ != kAdopt) headers.push_back({"client", s_.clientId});
  headers.push_back({"st", serverTime});
  return exchange(url, std::move(headers), end);
}

// headerData feeds only the headers and this trace; the frame still comes from content_. For
// operations other than adopt no header is added, not even "st".
std::optional<std::string> DBReadWriteWebSocketConnection::sendSynchronousRequestWithURL(const std::string& url,
                                                                                          const std::string& serverTime,
                                                                                          const Value& headerData,
                                                                                          WebSocketEnd* end) {
  trace("DBReadWriteWebSocketConnection Connect. \t\t\t channel: " + dbTableName_ + " User: " +
        headerData.stringFor("cname") + " profile:" + headerData.stringFor("pname"));
  std::vector<HttpHeader> headers;
  if (operationType_ == kAdopt) {
    const std::string cname = headerData.stringFor("cname");
    const std::string aname = headerData.stringFor("aname");
    headers.push_back({"cname", cname});
    headers.push_back({"pname", headerData.stringFor("pname")});
    headers.push_back({"aname", aname});
    headers.push_back({"mid", headerData.stringFor("deviceID")});
    headers.push_back({"anameb64", urlEncode::base64EncodeData(std::string_view(aname))});
    headers.push_back({"st", serverTime});
    // The encoded cname is sent only when a non-empty aname differs from it: aname "bob" with
    // cname "ann" adds the header, "ann" with "ann" does not.
    if (!aname.empty() && aname != cname)
      headers.push_back({"cnameb64", urlEncode::base64EncodeData(std::string_view(cname))});
  }
  return exchange(url, std::move(headers), end);
}

std::optional<std::string> DBReadWriteWebSocketConnection::exchange(const std::string& url,
                                                                    std::vector<HttpHeader> headers,
                                                                    WebSocketEnd* end) {
  if (s_.stop && s_.stop->stopped()) {
    trace("DBReadWriteWebSocketConnection: not connected, the program stops. channel: " + dbTableName_);
    if (end) *end = WebSocketEnd{WebSocketEnd::kTransportFailure, kStoppedDescription, false};
    return std::nullopt;
  }
  auto state = std::make_shared<State>();
  if (auto frame = requestFrame()) {
    if (operationType_ == kAdopt) trace("Adopt Message sent :" + frame->toJson() + " ");
    state->frame = encodeWebSocketFrame(*frame);
  }
  // Copied to locals so that the callbacks can capture them by value and need no pointer to this
  // object.
  const std::string table = dbTableName_;
  const std::string cname = content_.stringFor("cname");
  const std::string pname = content_.stringFor("pname");
  RunLoop& loop = s_.queue->runLoop();
  Clock* clock = s_.clock;

  WebSocketOptions options;
  options.url = url;
  options.headers = std::move(headers);
  options.trust = s_.trust;
  options.proxy = s_.proxy;
  WebSocketCallbacks callbacks;
  // The client holds the callbacks and State holds the client, so a strong capture here would form
  // a cycle that keeps both alive.
  std::weak_ptr<State> weak = state;
  callbacks.connected = [weak, url] {
    auto st = weak.lock();
    if (!st) return;
    remoteTrace("(DB calls)websocketDidConnect " + urlEncode::encodePerRequirement(url));
    std::shared_ptr<WebSocketClient> socket;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      // The pointer is copied under the lock and used after releasing it, so the client is not
      // called with the mutex held.
      socket = st->socket;
    }
    if (socket && !st->frame.empty()) socket->writeString(st->frame);
  };
  callbacks.text = [weak, table, cname, pname, &loop](const std::string& text) {
    auto st = weak.lock();
    if (!st) return;
    remoteTrace("(DBReadWriteWebSocketConnection) Recieved string " + text + " For channel " + table +
                "  User: " + cname + " profile:" + pname);
    const auto bytes = strictBase64Decode(text);
    // Text that is not strict base64 is dropped before it can replace an earlier answer.
    if (!bytes) {
      remoteTrace("Error parsing websock string(DB calls)");
      return;
    }
    if (auto message = decodeWebSocketFrame(text); message && message->stringFor("channeltype") == "timeout") {
      const Value* content = message->get("content");
      if (content && !content->isNull() && !(content->isString() && content->string().empty())) {
        const double period = heartbeatPeriodSeconds(*content);
        remoteTrace("(DBcalls) Ping interval recieved from server:" + std::to_string(period) + " ");
        std::lock_guard<std::mutex> lock(st->mu);
        // Checking and storing the id under one lock means teardown either sees this timer and
        // cancels it, or has already set finished and none starts.
        if (st->pingTimer == 0 && !st->finished) {
          st->pingTimer = loop.scheduleTimer(
              std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(period)), true, [weak] {
                auto s2 = weak.lock();
                if (!s2) return;
                std::shared_ptr<WebSocketClient> socket;
                {
                  std::lock_guard<std::mutex> l2(s2->mu);
                  socket = s2->socket;
                }
                if (socket) socket->writePing(kHeartbeatPayload);
              });
        }
      }
    }
    std::lock_guard<std::mutex> lock(st->mu);
    st->responseString = text;  // the last message before the close is the answer
  };
  callbacks.disconnected = [weak, clock](const WebSocketEnd& e) {
    (void)clock;
    auto st = weak.lock();
    if (!st) return;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      st->end = e;
      st->finished = true;
    }
    st->cv.notify_all();
  };
  auto socket = makeWebSocketClient(*s_.io, *s_.queue, std::move(options), std::move(callbacks));
  {
    std::lock_guard<std::mutex> lock(state->mu);
    // Stored before connect() because the connected callback takes the socket from State to send
    // the frame.
    state->socket = socket;
  }
  // The stop wakes the wait below; the watch holds the state weakly.
  StopSignal::Watch watch;
  if (s_.stop)
    watch = s_.stop->watch([weak] {
      auto st = weak.lock();
      if (!st) return;
      {
        std::lock_guard<std::mutex> lock(st->mu);
        st->stopped = true;
      }
      st->cv.notify_all();
    });
  socket->connect();

  std::unique_lock<std::mutex> lock(state->mu);
  const bool ended =
      s_.clock->waitFor(lock, state->cv, s_.maxWait, [&] { return state->finished || state->stopped; });
  // Read under the lock: a disconnect wins over a stop when both arrived, and neither being set
  // means the time bound passed.
  const bool finished = ended && state->finished;
  const bool stopped = !finished && state->stopped;
  const RunLoop::TimerId timer = std::exchange(state->pingTimer, 0);
  state->finished = true;  // no heartbeat starts after this
  state->socket.reset();
  // The callbacks lock this same mutex, so the teardown calls run without it; the local pointer
  // keeps the client alive after State gave up its own.
  lock.unlock();
  watch.reset();
  if (timer != 0) loop.invalidateTimer(timer);
  socket->detach();
  socket->disconnect();
  lock.lock();
  if (stopped) {
    trace("DBReadWriteWebSocketConnection: the program stops; the exchange is ended. channel: " + table +
          " User: " + cname + " profile:" + pname);
    if (end) *end = WebSocketEnd{WebSocketEnd::kTransportFailure, kStoppedDescription, false};
    return std::nullopt;
  }
  if (!finished) {
    trace("DBReadWriteWebSocketConnection: no end of the exchange within the bound; closed. channel: " + table +
          " User: " + cname + " profile:" + pname);
    if (end) *end = WebSocketEnd{WebSocketEnd::kTransportFailure, "the server did not close the socket in time", false};
    return std::nullopt;
  }
  // On success end is left untouched; it is filled only when nothing is returned, here with the
  // close details from the disconnect callback.
  if (state->responseString) return state->responseString;
  if (end) *end = state->end;
  return std::nullopt;
}

}  // namespace tarsel::remote
