#pragma once
// The machine's process spawner for tests that start real children. Every
// layer takes its spawner from whoever builds it; a test that does not record
// or refuse starts hands it this one.

#include "foundation/process/RealSpawner.h"

namespace tarsel::test {

inline Spawner& realSpawner() {
  static RealSpawner spawner;
  return spawner;
}

}  // namespace tarsel::test
