#pragma once
// NotificationPostService: where a part posts its in-process notifications
// (a name and its user info). In the program the process-wide
// NotificationCenter receives them; tests record them.
//
// Threads: any thread; a post runs the observers on the posting thread.

#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

class NotificationPostService {
 public:
  virtual ~NotificationPostService() = default;
  virtual void post(const std::string& name, const Value& userInfo) = 0;
};

}  // namespace tarsel
