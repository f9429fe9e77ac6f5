#pragma once
// MenuIconAnimation: cycles the status item's image through a list of frames,
// one every 0.17 s on the loop's clock (frames 0, 1, ..., n-1, 0, ...). The
// monitor keeps one for the colour and one for the monochrome frames of its
// file-sync activity.
//
// Owned and used on the thread that runs `loop`; `setImage` is called there.

#include <functional>
#include <string>
#include <vector>

#include "foundation/runtime/RunLoop.h"

namespace tarsel::monitor {

class MenuIconAnimation {
 public:
  static constexpr auto kFrameInterval = std::chrono::milliseconds(170);

  MenuIconAnimation(RunLoop& loop, std::function<void(const std::string&)> setImage);
  ~MenuIconAnimation();
  MenuIconAnimation(const MenuIconAnimation&) = delete;
  MenuIconAnimation& operator=(const MenuIconAnimation&) = delete;

  // Replaces the frames and starts again at the first; the status item is not
  // changed until the next tick.
  void setAnimatingIcons(std::vector<std::string> frames);
  // Stops a running timer, then starts one whose first tick is at once.
  void startAnimation();
  // The status item keeps the last frame shown.
  void stopAnimation();
  bool isAnimating() const { return timer_ != 0; }
  // One tick: the frame at the index becomes the image; an empty list does nothing.
  void animateIcons();
  const std::string& displayIcon() const { return displayIcon_; }

 private:
  RunLoop& loop_;
  std::function<void(const std::string&)> setImage_;
  std::vector<std::string> frames_;
  std::string displayIcon_;
  std::size_t index_ = 0;
  RunLoop::TimerId timer_ = 0;
};

}  // namespace tarsel::monitor
