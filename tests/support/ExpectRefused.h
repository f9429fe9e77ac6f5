#pragma once
// A layer made without a service it requires refuses at construction with a
// message naming itself and what is missing: `make` must throw
// std::invalid_argument saying exactly `message`.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace tarsel::test {

inline void expectRefused(const std::function<void()>& make, const std::string& message) {
  try {
    make();
    ADD_FAILURE() << "built; expected the refusal: " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

}  // namespace tarsel::test
