#pragma once
// The drive walk of the restore searches: the files a local or Wi-Fi backup
// drive holds in its folder structure, named by their computer's folder and
// their path below that computer's fixed folder ("/Mac1/Users/a/f.txt").
//
//  - a global search walks every backed-up computer of the account (except
//    the "LDBNEW" folder) and keeps the paths that contain one of the keys:
//    the search key, or its parts split at "%" ("%" alone keeps every path);
//  - otherwise the search key is a path whose first component names the
//    computer; the walk starts at that folder.
// A computer name must be one path component and the rest of the key may not
// climb (".."); links are never followed.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel::drivewalk {

struct Start {
  std::string computer;      // the computer's folder name
  std::string computerRoot;  // that computer's fixed folder
  std::string folder;        // where the walk starts
};

struct Plan {
  std::vector<Start> starts;
  std::vector<std::string> keys;  // none: every path
};

constexpr std::size_t kBatch = 20;

Plan plan(const std::string& drive, const std::string& user, const std::string& searchKey, bool global);

// Walks on the calling thread: every full batch of kBatch entries goes to
// `deliver` while `running` holds; at a full batch with `running` cleared the
// walk stops and answers false. The last, partial batch is delivered at the
// end (true).
bool walk(const Plan& plan, const std::atomic<bool>& running, const std::function<void(const Value&)>& deliver);

}  // namespace tarsel::drivewalk
