#pragma once
// RealSpawner: starts children with posix_spawn (no shell, no PATH search).
// The child gets default signal handling and an empty signal mask, and no file
// descriptor of ours but its standard streams.

#include "foundation/process/Spawner.h"

namespace tarsel {

class RealSpawner final : public Spawner {
 public:
  Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) override;
};

}  // namespace tarsel
