/*
 * Collects text, events and finishes under one mutex and lets a test block until enough has
 * arrived. Each addition wakes the waiters, which check their condition again under the same
 * mutex. The readers hand out copies, so a test can inspect them while the runner goes on adding.
 */
#pragma once
// What a runner told its controller, for assertions; safe to fill from the
// runner's thread and read from the test's.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tarsel::test {

class Recorder {
 public:
  void output(const std::string& text) { add(outputs_, text); }
  void error(const std::string& text) { add(errors_, text); }
  void finished() {
    std::lock_guard<std::mutex> g(mu_);
    // A count rather than a flag, so a test can wait for a second finish with n = 2.
    ++finishes_;
    cv_.notify_all();
  }
  void event(const std::string& name) { add(events_, name); }

  // Waits (real time) until the run has finished `n` times.
  bool waitForFinish(int n = 1, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lk(mu_);
    // The condition is checked before sleeping, so an earlier finish is not missed. False means
    // the limit ran out.
    return cv_.wait_for(lk, limit, [&] { return finishes_ >= n; });
  }
  // Waits until the output holds at least `n` complete lines.
  bool waitForLines(size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lk(mu_);
    // Joined before counting, because a line may be spread over pieces: "ab" and "c\n" make one
    // line.
    return cv_.wait_for(lk, limit, [&] { return countLines(join(outputs_)) >= n; });
  }

  std::string allOutput() const {
    std::lock_guard<std::mutex> g(mu_);
    return join(outputs_);
  }
  std::string allErrors() const {
    std::lock_guard<std::mutex> g(mu_);
    return join(errors_);
  }
  std::vector<std::string> outputPieces() const {
    std::lock_guard<std::mutex> g(mu_);
    // Keeps the borders between the calls, which allOutput loses.
    return outputs_;
  }
  std::vector<std::string> errorPieces() const {
    std::lock_guard<std::mutex> g(mu_);
    return errors_;
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  int finishes() const {
    std::lock_guard<std::mutex> g(mu_);
    return finishes_;
  }
  std::vector<std::string> outputLines() const { return split(allOutput()); }

  // A final newline adds no empty line: "a\nb" and "a\nb\n" both give two lines, and an empty text
  // gives none.
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) {
        lines.push_back(text.substr(start));
        break;
      }
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

 private:
  // Takes the lock itself, so it must not be called with mu_ held: std::mutex is not recursive.
  void add(std::vector<std::string>& v, const std::string& s) {
    std::lock_guard<std::mutex> g(mu_);
    v.push_back(s);
    cv_.notify_all();
  }
  // Does not lock; callers hold mu_ while the pieces are read.
  static std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s;
    return out;
  }
  static size_t countLines(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
  }

  // Mutable, so that the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> outputs_, errors_, events_;
  int finishes_ = 0;
};

}  // namespace tarsel::test
