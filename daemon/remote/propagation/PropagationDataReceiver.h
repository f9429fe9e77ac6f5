#pragma once
// PropagationDataReceiver: where an account's propagation channel hands the
// settings the account propagates to its machines (the settings store's
// account propagation implements it).
//
// Threads: called on the propagation channel's thread, which it blocks.

#include <string>
#include <vector>

namespace tarsel::remote {

class PropagationDataReceiver {
 public:
  virtual ~PropagationDataReceiver() = default;
  // `text`: the decoded message; `profiles`: the account's profiles whose
  // remote clients run. Never the first pull, never an administrator's.
  virtual void parsePropagationData(const std::string& text, const std::string& user,
                                    const std::vector<std::string>& profiles) = 0;
};

}  // namespace tarsel::remote
