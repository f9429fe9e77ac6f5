/*
 * Keeps a queue of users awaiting a database update in one plist file. "Users" holds the names in
 * order, and a user's operation and paths sit under a key of the user's own name. Each operation
 * reads the whole file afresh, and the two that change it write it back whole, so a single
 * process-wide mutex covers every read-change-write.
 */
#include "daemon/core/local_storage/LocalDatabaseUpdateQueue.h"

#include <filesystem>

#include "daemon/core/accounts/UserFiles.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {
Mutex gQueueMu;

Value readQueue(const std::string& path) {
  // A missing, unreadable or non-dictionary file counts as an empty queue, so the next write
  // starts a new one in its place.
  if (auto old = readPlistFile(path); old && old->isDictionary()) return std::move(old.value());
  return Value(Value::Dictionary{});
}
}

Status LocalDatabaseUpdateQueue::add(const std::string& queuePath, const std::string& opCode,
                                     const std::optional<Value>& backupSet, const std::string& user,
                                     const std::string& backupSetFile) {
  if (queuePath.empty() || queuePath[0] != '/') return Status::error("update queue: no absolute path");
  MutexLock lock(gQueueMu);
  Value queue = readQueue(queuePath);
  Value users = Value(Value::Array{});
  if (const Value* u = queue.get("Users"); u && u->isArray()) users = *u;
  // A second add for a queued user changes nothing, not even the operation code, and still reports
  // success.
  for (const auto& queued : users.array())
    if (queued.isString() && queued.string() == user) return Status::ok();  // keeps its first entry
  users.push(Value(user));
  queue.set("Users", users);
  // Other codes queue the name alone and store no entry.
  if (opCode == "bckp" || opCode == "dscn") {
    Value paths = Value(Value::Array{});
    // The given set wins if it is an array; otherwise the user's file is tried, and failing both
    // an empty list is stored.
    if (backupSet && backupSet->isArray()) {
      paths = *backupSet;
    } else if (auto fromFile = UserFiles::readPlist(backupSetFile); fromFile && fromFile->isArray()) {
      paths = std::move(*fromFile);
    }
    queue.set(user, Value::makeDictionary({{"OpCode", Value(opCode)}, {"backupset", std::move(paths)}}));
  }
  std::error_code ec;
  std::filesystem::create_directories(deletingLastPathComponent(queuePath), ec);
  return writePlistFile(queuePath, queue, PlistFormat::Xml, 0644);
}

Status LocalDatabaseUpdateQueue::removeUser(const std::string& queuePath, const std::string& user) {
  if (queuePath.empty() || queuePath[0] != '/') return Status::error("update queue: no absolute path");
  MutexLock lock(gQueueMu);
  Value queue = readQueue(queuePath);
  Value users = Value(Value::Array{});
  // Rebuilds the list without the user, keeping the order. Only "Users" changes: the user's own
  // entry stays in the file.
  if (const Value* u = queue.get("Users"); u && u->isArray())
    for (const auto& queued : u->array())
      if (!(queued.isString() && queued.string() == user)) users.push(queued);
  queue.set("Users", users);
  std::error_code ec;
  std::filesystem::create_directories(deletingLastPathComponent(queuePath), ec);
  return writePlistFile(queuePath, queue, PlistFormat::Xml, 0644);
}

std::vector<std::string> LocalDatabaseUpdateQueue::users(const std::string& queuePath) {
  MutexLock lock(gQueueMu);
  std::vector<std::string> out;
  const Value queue = readQueue(queuePath);
  if (const Value* u = queue.get("Users"); u && u->isArray())
    for (const auto& queued : u->array())
      if (queued.isString()) out.push_back(queued.string());
  return out;
}

std::optional<Value> LocalDatabaseUpdateQueue::entryFor(const std::string& queuePath, const std::string& user) {
  MutexLock lock(gQueueMu);
  const Value queue = readQueue(queuePath);
  // Looks under the user's key without consulting "Users", so an entry can be found for a name no
  // longer listed.
  if (const Value* e = queue.get(user); e && e->isDictionary()) return *e;
  return std::nullopt;
}

}  // namespace tarsel
