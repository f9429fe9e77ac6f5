/*
 * Plays back a table of answers, moving a cursor under the mutex at each question.
 */
#include "platform/FakeConsoleUser.h"

namespace tarsel {

void FakeConsoleUser::set(Answer user) { setAnswers({std::move(user)}); }

void FakeConsoleUser::setAnswers(std::vector<Answer> answers) {
  std::lock_guard<std::mutex> g(mu_);
  answers_ = std::move(answers);
  next_ = 0;
}

int FakeConsoleUser::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

std::optional<std::string> FakeConsoleUser::currentConsoleUser() const {
  std::lock_guard<std::mutex> g(mu_);
  ++calls_;
  if (answers_.empty()) return std::nullopt;
  const Answer& a = answers_[next_];
  // The cursor stops at the last answer: a table of A, B answers A, B, B. setAnswers rewinds it
  // but leaves calls_ running.
  if (next_ + 1 < answers_.size()) ++next_;
  return a;
}

}  // namespace tarsel
