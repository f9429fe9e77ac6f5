/*
 * Builds a Status's text, appending strerror's words only for nonzero errno.
 */
#include "foundation/runtime/Status.h"

#include <cstring>

namespace tarsel {

std::string Status::message() const {
  if (ok_) return "ok";
  if (errno_ == 0) return context_;
  return context_ + ": " + std::strerror(errno_);
}

}  // namespace tarsel
