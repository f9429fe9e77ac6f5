#pragma once
// VexloListingDelegate: what the folder listing of a backup drive needs of
// the remote-management channel that asked for it. The channel implements it.
// Called from the listing's own thread.

#include <string>

namespace tarsel {

class VexloListingDelegate {
 public:
  virtual ~VexloListingDelegate() = default;
  // The machine account the channel serves.
  virtual std::string profileName() = 0;
  // True: the long-poll flow (item lines); false: the web-socket flow (JSON).
  virtual bool shouldFollowPollingFlow() = 0;
  // The one reply of a listing: the children, "ERROR", or "###" when the
  // drive's database could not be opened.
  virtual void setListingResponseString(const std::string& reply) = 0;
};

}  // namespace tarsel
