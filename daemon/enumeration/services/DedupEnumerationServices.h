#pragma once
// The services a de-duplicating enumeration (DedupFileEnumeration) and the
// daemon controller's host of it (ControllerDedupHost) are handed besides
// the profile's objects and the running operations: the steps of a walk's
// end (tests watch them).
//
// Threads: any thread (the walk, the checksum queue, the mount thread).

#include <string>

#include "foundation/values/Value.h"

namespace tarsel {

// The end of a walk, step by step (tests wait on these).
class EnumerationStepsService {
 public:
  virtual ~EnumerationStepsService() = default;
  // Each update code of a journal replay once it was handed on.
  virtual void journalCodeReplayed(int code) = 0;
  // The end of a walk has fully run on its thread: "walk" after the walking
  // thread's end (its replay and countdown), "completion" after the
  // pipeline's completion (its replay). Both may run after the checksum
  // status reads 2.
  virtual void walkEndStepRan(const std::string& step) = 0;
};

}  // namespace tarsel
