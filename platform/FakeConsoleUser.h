#pragma once
// FakeConsoleUser: console-user answers for tests, as a table. Each call takes
// the next answer of the table; the last answer then stays. An empty table
// answers "nobody". Thread-safe.

#include <mutex>
#include <vector>

#include "foundation/platform_api/ConsoleUser.h"

namespace tarsel {

class FakeConsoleUser final : public ConsoleUser {
 public:
  using Answer = std::optional<std::string>;

  FakeConsoleUser() = default;
  explicit FakeConsoleUser(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  // One fixed answer from now on.
  void set(Answer user);
  // A sequence of answers from now on.
  void setAnswers(std::vector<Answer> answers);
  // How many times the console user was asked for.
  int calls() const;

  std::optional<std::string> currentConsoleUser() const override;

 private:
  mutable std::mutex mu_;
  std::vector<Answer> answers_;  // guarded by mu_
  mutable std::size_t next_ = 0;  // guarded by mu_
  mutable int calls_ = 0;         // guarded by mu_
};

}  // namespace tarsel
