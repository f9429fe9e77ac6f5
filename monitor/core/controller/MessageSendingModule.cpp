/*
 * Exchanges length-prefixed JSON messages with a peer program over named local sockets, one short
 * connection per message. Outgoing messages pass from sendIPCMessage through a locked queue to
 * senderLoop, which calls deliver for one at a time; incoming ones pass from listenLoop to serve,
 * which checks the peer's user, calls the delegate and answers. Both directions share the deadline
 * helpers, so a silent peer holds a thread only until its deadline. The names and the delegate are
 * read without the lock, so setDelegate comes first, then setupConnection, then the sends.
 */
#include "monitor/core/controller/MessageSendingModule.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/socket/FrameReader.h"

namespace tarsel::monitor {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Rounded up: a wait of the whole milliseconds below what is left would end
// a time-out early.
int msLeft(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Never negative, because poll takes a negative time-out as a wait without end.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A signal restarts the wait with the time that is left, not the whole time-out. True also covers
// a hang-up or a socket error, which the send or recv that follows then reports.
bool waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, msLeft(deadline));
    if (r > 0) return true;
    if (r == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool writeAll(int fd, const std::string& bytes, Deadline deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!waitFor(fd, POLLOUT, deadline)) return false;
    // send may take only part of the bytes, so done moves on by what was accepted. With 5000 bytes
    // and 4096 taken, the next round offers the last 904.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until one whole frame has arrived; nothing on a time-out, a close or
// a frame that is not a JSON object.
std::optional<Value> readFrame(int fd, Deadline deadline) {
  // Keeps the bytes of an unfinished frame between recv calls, so a frame may arrive in pieces.
  // The first event decides the result; whatever follows it on the connection is ignored.
  FrameReader reader;
  char buf[4096];
  for (;;) {
    if (!waitFor(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    for (auto& e : reader.feed(std::string_view(buf, static_cast<std::size_t>(n)))) {
      if (e.kind == FrameReader::Event::Kind::Message) return e.body;
      return std::nullopt;  // a skipped frame ends the call
    }
    if (reader.failed()) return std::nullopt;
  }
}

std::string frameOf(const Value& body) {
  const std::string json = body.toJson();
  std::string frame(8, '\0');
  std::uint64_t n = json.size();
  // Lowest byte first whatever the machine's byte order: a body of 300 bytes (0x012c) starts 2c
  // 01, then six zero bytes.
  for (int i = 0; i < 8; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return frame + json;
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Equality is refused too, which keeps a zero byte from the memset after the path.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// The private folder of the names: made 0700, or an existing one that is a
// real folder of ours that nobody else may enter.
Status privateFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Status::error("cannot make " + folder, errno);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder fails S_ISDIR. Mode 0750 gives
  // 050 under the mask and is refused; 0700 gives 0.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return Status::error(folder + " is not a private folder of this user");
  return Status::ok();
}

}  // namespace

MessageSendingModule::MessageSendingModule(std::string folder, uid_t allowedUid, std::chrono::milliseconds timeout)
    : folder_(std::move(folder)), allowedUid_(allowedUid), timeout_(timeout) {
  // A broken connection never ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Started in the body because mu_, cv_ and queue_ are declared after senderThread_ and would not
  // yet exist in its initialiser.
  senderThread_ = std::thread([this] { senderLoop(); });
}

// Both loops are told to stop before either is joined, and the descriptors are closed only after
// the joins because listenLoop still polls them. A delivery under way is finished or times out
// first; messages still queued are dropped.
MessageSendingModule::~MessageSendingModule() {
  {
    MutexLock lock(mu_);
    shouldKeepRunning_ = false;
  }
  cv_.notify_all();
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (listenerThread_.joinable()) listenerThread_.join();
  if (senderThread_.joinable()) senderThread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath(localhost_).c_str());
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::string MessageSendingModule::defaultFolder(uid_t uid) {
  // Under a sandbox root (tests, the demo) the run-time folder is the root's.
  const char* runtime = isSandboxRoot() ? nullptr : std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative XDG_RUNTIME_DIR is passed over; uid 1000 then gets /run/user/1000
  // under the root.
  const std::string base = runtime && *runtime == '/' ? runtime : underRoot("/run/user/" + std::to_string(uid));
  return base + "/" + MVLocalizedString("SyncLinkSocketFolder");
}

std::string MessageSendingModule::localName(const std::string& machineId, const std::string& login) {
  return fillPlaceholders("SyncMD%@%@", {machineId, login});
}

std::string MessageSendingModule::remoteName(const std::string& machineId, const std::string& login) {
  return fillPlaceholders("SyncDM%@%@", {machineId, login});
}

std::string MessageSendingModule::socketPath(const std::string& name) const { return folder_ + "/" + name; }

void MessageSendingModule::setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }

std::size_t MessageSendingModule::sentCount() const {
  MutexLock lock(mu_);
  return sent_;
}

std::size_t MessageSendingModule::deliveredCount() const {
  MutexLock lock(mu_);
  return delivered_;
}

Status MessageSendingModule::setupConnection(const std::string& local, const std::string& remote) {
  // Stored before the checks, so that deliver has its target even when listening fails below.
  localhost_ = local;
  remotehost_ = remote;
  if (!isSinglePathComponent(local) || !isSinglePathComponent(remote))
    return Status::error("file-sync link names must be single path components");
  if (Status s = privateFolder(folder_); !s) return s;
  sockaddr_un addr{};
  const std::string path = socketPath(local);
  if (!fillAddress(path, addr)) return Status::error("file-sync link path too long: " + path);
  // A name left by an earlier monitor of this user is taken over.
  struct stat st {};
  // bind fails on a path that exists. Only a socket of this user is removed; any other file stays,
  // and bind then reports the error.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::error("socket", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    return Status::error("cannot listen as " + local, e);
  }
  ::chmod(path.c_str(), 0600);
  listenFd_ = fd;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  listenerThread_ = std::thread([this] { listenLoop(); });
  return Status::ok();
}

void MessageSendingModule::listenLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is never read, so one write keeps it readable and the stop cannot be missed. It
    // is looked at before a waiting connection.
    if (p[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void MessageSendingModule::serve(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != allowedUid_) {
    monitorTrace("Monitor: file-sync link: a process of another user was refused");
    return;
  }
  const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
  auto body = readFrame(fd, deadline);
  const Value* list = body ? body->get("message") : nullptr;
  if (!list || !list->isArray() || list->size() != 4) {
    monitorTrace("Monitor: file-sync link: a malformed message was dropped");
    return;
  }
  // Called before the answer is written, so the peer waits for the delegate to finish; the time it
  // takes counts against the same deadline.
  if (delegate_) delegate_(*list);
  (void)writeAll(fd, frameOf(Value::makeDictionary({{"received", Value(true)}})), deadline);
}

void MessageSendingModule::sendIPCMessage(const Value& message, int type) {
  Value list = Value::makeArray();
  list.push(message);
  list.push(Value(std::to_string(type)));
  list.push(Value(localhost_));
  list.push(Value(remotehost_));
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(list));
  }
  cv_.notify_all();
}

void MessageSendingModule::senderLoop() {
  for (;;) {
    Value list;
    {
      MutexLock lock(mu_);
      cv_.wait(lock.native(), [this] {
        mu_.assertHeld();
        return !shouldKeepRunning_ || !queue_.empty();
      });
      if (!shouldKeepRunning_) return;
      list = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so sendIPCMessage does not wait for a slow peer. A failed message is
    // counted in sent_ and not tried again.
    const bool ok = deliver(Value::makeDictionary({{"message", list}}));
    MutexLock lock(mu_);
    ++sent_;
    if (ok) ++delivered_;
  }
}

bool MessageSendingModule::deliver(const Value& frame) {
  sockaddr_un addr{};
  if (!isSinglePathComponent(remotehost_) || !fillAddress(socketPath(remotehost_), addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // One deadline for connecting, sending and the answer together, not one for each.
  const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
  bool ok = false;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r == 0 || errno == EINPROGRESS || errno == EAGAIN) {
    int err = 0;
    socklen_t len = sizeof err;
    // After a connect that did not finish at once, a writable socket means the attempt has ended,
    // and SO_ERROR tells whether it succeeded.
    if (r != 0 && (!waitFor(fd, POLLOUT, deadline) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err))
      ok = false;
    else if (writeAll(fd, frameOf(frame), deadline))
      ok = readFrame(fd, deadline).has_value();
  }
  // An absent peer is normal (the file-sync program does not run): no trace.
  ::close(fd);
  return ok;
}

}  // namespace tarsel::monitor
