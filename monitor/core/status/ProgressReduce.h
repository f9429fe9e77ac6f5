#pragma once
// The progress window as a pure function of the daemon's progress frames:
// reduce(model, frame) is the window after the frame. The controller keeps
// the model, applies reduce to each frame of its account's scheduled job and
// carries out what lies outside the window (menu, status item, the user's
// state files) from the frame's type.
//
// Pure; any thread.

#include "foundation/protocol/ProgressFrame.h"
#include "monitor/core/status/ProgressWindowModel.h"

namespace tarsel::monitor {

ProgressWindowModel reduce(ProgressWindowModel model, const ProgressFrame& frame);

// The window's paused or running look.
ProgressWindowModel withPauseState(ProgressWindowModel model, bool paused);
// The window emptied for the next job (times and texts of a job that no
// longer runs go; the status line waits for a file list until the bar counts).
ProgressWindowModel resetWindow(ProgressWindowModel model);

}  // namespace tarsel::monitor
