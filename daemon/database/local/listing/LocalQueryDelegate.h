#pragma once
// LocalQueryDelegate: the receiver of the answers of the local file database
// queries (LocalTSDatabaseWrapper) and of the restore database's selects
// (LocalDatabaseQueueWrapper). Called on the thread that ran the query; an
// implementation passes results on to its own thread when it needs to.

#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

class LocalQueryDelegate {
 public:
  virtual ~LocalQueryDelegate() = default;
  // The answer: an array of dictionaries, or a dictionary for the property and
  // rename requests.
  virtual void queryFinishedWithOutput(const Value& output) = 0;
  // The database could not be opened; `message` says so.
  virtual void queryFailedWithError(const std::string& /*message*/) {}
};

}  // namespace tarsel
