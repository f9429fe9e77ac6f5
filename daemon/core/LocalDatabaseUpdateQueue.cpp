/*
 * Adds an account to the update queue by reading the whole property list, changing it in memory
 * and writing it back. The lock spans all three steps, so two jobs finishing together cannot lose
 * each other's entry.
 */
#include "daemon/core/LocalDatabaseUpdateQueue.h"

#include <filesystem>
#include <mutex>

#include "daemon/core/UserFiles.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {
std::mutex gQueueMu;
}

Status LocalDatabaseUpdateQueue::add(const std::string& queuePath, const std::string& opCode,
                                     const std::optional<Value>& backupSet, const std::string& user,
                                     const std::string& backupSetFile) {
  if (queuePath.empty() || queuePath[0] != '/') return Status::error("update queue: no absolute path");
  std::lock_guard lock(gQueueMu);
  Value queue = Value(Value::Dictionary{});
  // A missing or unreadable file, or one that is not a dictionary, starts a new queue.
  if (auto old = readPlistFile(queuePath); old && old->isDictionary()) queue = std::move(old.value());
  Value users = Value(Value::Array{});
  if (const Value* u = queue.get("Users"); u && u->isArray()) users = *u;
  for (const auto& queued : users.array())
    if (queued.isString() && queued.string() == user) return Status::ok();  // keeps its first entry
  users.push(Value(user));
  queue.set("Users", users);
  // Other operation codes put the account in "Users" only, with no paths.
  if (opCode == "bckp" || opCode == "dscn") {
    Value paths = Value(Value::Array{});
    // A given value that is not an array counts as none, so the file is read instead.
    if (backupSet && backupSet->isArray()) {
      paths = *backupSet;
    } else if (auto fromFile = UserFiles::readPlist(backupSetFile); fromFile && fromFile->isArray()) {
      paths = std::move(*fromFile);
    }
    queue.set(user, Value::makeDictionary({{"OpCode", Value(opCode)}, {"backupset", std::move(paths)}}));
  }
  // The error is not looked at here; a folder that could not be made shows up as the status of the
  // write.
  std::error_code ec;
  std::filesystem::create_directories(deletingLastPathComponent(queuePath), ec);
  return writePlistFile(queuePath, queue, PlistFormat::Xml, 0644);
}

}  // namespace tarsel
