/*
 * Steps through image names on a repeating loop timer and hands each one to the callback; a timer
 * id of 0 means stopped, and the destructor stops the timer because its callback holds `this`.
 */
#include "monitor/core/status/MenuIconAnimation.h"

namespace tarsel::monitor {

MenuIconAnimation::MenuIconAnimation(RunLoop& loop, std::function<void(const std::string&)> setImage)
    : loop_(loop), setImage_(std::move(setImage)) {}

MenuIconAnimation::~MenuIconAnimation() { stopAnimation(); }

void MenuIconAnimation::setAnimatingIcons(std::vector<std::string> frames) {
  frames_ = std::move(frames);
  index_ = 0;
  if (!frames_.empty()) displayIcon_ = frames_.front();
}

void MenuIconAnimation::startAnimation() {
  stopAnimation();
  timer_ = loop_.scheduleTimer(kFrameInterval, true, [this] { animateIcons(); }, this);
  animateIcons();
}

void MenuIconAnimation::stopAnimation() {
  if (timer_ != 0) loop_.invalidateTimer(timer_);
  timer_ = 0;
}

void MenuIconAnimation::animateIcons() {
  if (frames_.empty()) return;
  if (index_ < frames_.size()) displayIcon_ = frames_[index_];
  // Wraps at the list size: with 3 frames the index runs 0, 1, 2, 0.
  index_ = (index_ + 1) % frames_.size();
  if (!displayIcon_.empty() && setImage_) setImage_(displayIcon_);
}

}  // namespace tarsel::monitor
