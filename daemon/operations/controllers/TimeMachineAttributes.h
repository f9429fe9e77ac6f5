#pragma once
// The extended-attribute lists of the Time Machine folders ("Backups.backupdb")
// of a backup set: after a backup, each such folder gets a list folder of its
// own under a list root, the attribute uploader writes one list per entry of
// the folder there and uploads the lists in the background.
//
// One walk serves every caller (the core operation manager, the interactive
// online and local controllers, the direct runner); what differs between them
// is the Walk they pass.
//
// List folders: the n-th Time Machine folder of a call gets the previous list
// folder's name followed by n (the list root followed by 1, then 12, then 123).
// The list root is removed and made again (0700) at every call, so it must be
// a folder of the daemon's own (the root-owned per-account folder), never one
// inside a home.
//
// Runs on the caller's thread; returns when every list is written and every
// upload handed to the uploader.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/operations/TarselCoreOperationManagerServices.h"

namespace tarsel::time_machine_attributes {

inline constexpr const char* kTimeMachineFolder = "Backups.backupdb";

struct Walk {
  // "<folder>/TimeMachine/": the list folders are this text followed by numbers.
  std::string listRoot;
  std::vector<std::string> backupSet;
  // Where volumes are mounted ("/Volumes" on the original system); an entry
  // below one that holds a Time Machine folder stands for that folder.
  std::vector<std::string> mountRoots;
  // None: the list root is still made again; nothing is written or uploaded.
  TarselXattrBackupManaging* manager = nullptr;
  // Handed to the manager before the first list (none: the manager keeps
  // what it has).
  std::optional<TarselXattrBackupManaging::Connection> connection;
  // The server path the lists of one Time Machine folder go to; required.
  std::function<std::string(const std::string& timeMachineFolder)> destination;
};

// The Time Machine folder a backup-set entry stands for: the entry's own
// "Backups.backupdb" when it is a volume holding one, else the nearest
// ancestor (or the entry) whose last component is "Backups.backupdb". None
// when no component is (a longer name that only contains the folder's name
// included); the upward walk stops at the root.
std::optional<std::string> timeMachineFolderOf(const std::string& entry, const std::vector<std::string>& mountRoots);

struct Handed {
  std::string timeMachineFolder;
  std::string listFolder;
  std::string destination;
};

// The walk; what it handed to the uploader, in order.
std::vector<Handed> backupXattributes(const Walk& walk);

}  // namespace tarsel::time_machine_attributes
