#pragma once
// MessageSendingModule: the monitor's end of the link with the file-sync
// program of the same user. Each side listens on a named local socket and
// calls the other's name to deliver a message: the monitor listens as
// "SyncMD<machine id><login name>" and sends to "SyncDM<machine id><login name>".
//
// The names are AF_UNIX sockets in a private folder of the user's run-time
// folder ($XDG_RUNTIME_DIR/<"SyncLinkSocketFolder">, 0700). A message is one
// frame (8-byte little-endian length, a JSON object {"message": [message,
// type as decimal text, sender's name, receiver's name]}) answered by the
// frame {"received": true} once the receiver has handled it. Connecting,
// sending and waiting for the answer each take at most the call time-out
// (3 s): a peer that is absent or does not answer loses that message, and
// the next send tries afresh.
//
// Safety: a connection is served only when the kernel reports (SO_PEERCRED)
// that its process runs as the monitor's own user; the folder and the
// sockets are the user's alone.
//
// Threads: sends are queued to one sender thread and made in order; received
// messages are handed to the delegate on the listening thread (the delegate
// moves window work to the main loop). The destructor stops both threads.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel::monitor {

class MessageSendingModule {
 public:
  using Delegate = std::function<void(const Value& message)>;  // the four-element array
  static constexpr std::chrono::milliseconds kCallTimeout{3000};

  // `folder`: where the names live; `allowedUid`: the only user whose
  // processes may deliver messages.
  MessageSendingModule(std::string folder, uid_t allowedUid, std::chrono::milliseconds timeout = kCallTimeout);
  ~MessageSendingModule();
  MessageSendingModule(const MessageSendingModule&) = delete;
  MessageSendingModule& operator=(const MessageSendingModule&) = delete;

  // The run-time folder of the names: $XDG_RUNTIME_DIR (else /run/user/<uid>;
  // under a sandbox root always the root's /run/user/<uid>) plus the key
  // table's "SyncLinkSocketFolder".
  static std::string defaultFolder(uid_t uid);
  // "SyncMD%@%@" / "SyncDM%@%@" filled with the machine id and the login name.
  static std::string localName(const std::string& machineId, const std::string& login);
  static std::string remoteName(const std::string& machineId, const std::string& login);

  void setDelegate(Delegate delegate);
  // Starts listening under `local`; messages go to `remote`. Fails (and
  // receives nothing) when the name cannot be taken; sending works anyway.
  Status setupConnection(const std::string& local, const std::string& remote);
  // Queues a message (a text, or a dictionary for type 506); never waits.
  void sendIPCMessage(const Value& message, int type);

  // For tests: sends queued and finished, successful or not.
  std::size_t sentCount() const;
  std::size_t deliveredCount() const;
  const std::string& localHost() const { return localhost_; }
  std::string socketPath(const std::string& name) const;

 private:
  void listenLoop();
  void serve(int fd);
  void senderLoop();
  bool deliver(const Value& frame);

  std::string folder_;
  uid_t allowedUid_;
  std::chrono::milliseconds timeout_;
  std::string localhost_;
  std::string remotehost_;
  Delegate delegate_;

  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the listening loop
  std::thread listenerThread_;
  std::thread senderThread_;

  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<Value> queue_ TARSEL_GUARDED_BY(mu_);
  bool shouldKeepRunning_ TARSEL_GUARDED_BY(mu_) = true;
  std::size_t sent_ TARSEL_GUARDED_BY(mu_) = 0;
  std::size_t delivered_ TARSEL_GUARDED_BY(mu_) = 0;
};

}  // namespace tarsel::monitor
