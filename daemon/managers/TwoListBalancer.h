#pragma once
// The rule that spreads a batch of files over two engine lists by bytes: each
// file goes to the list holding fewer bytes so far (a tie to the first), and
// a list that reaches `listLimit` entries goes out at once and starts again
// from nothing. What is left goes out at the end, the first list before the
// second. The enumeration creators and the two-engine manager take the rule
// with their own list size.
//
// Not thread-safe: one balancer per batch, on the caller's thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarsel {

class TwoListBalancer {
 public:
  // `write(entries, list)`: a full or final list (list 0 or 1), never empty.
  using Writer = std::function<void(std::vector<std::string>& entries, int list)>;

  TwoListBalancer(std::size_t listLimit, Writer write) : limit_(listLimit ? listLimit : 1), write_(std::move(write)) {}

  void add(std::string path, std::uint64_t size) {
    const int list = bytes_[0] <= bytes_[1] ? 0 : 1;
    lists_[list].push_back(std::move(path));
    bytes_[list] += size;
    if (lists_[list].size() >= limit_) flushList(list);
  }
  // The lists still holding entries, the first one first.
  void finish() {
    flushList(0);
    flushList(1);
  }

 private:
  void flushList(int list) {
    if (!lists_[list].empty()) write_(lists_[list], list);
    lists_[list].clear();
    bytes_[list] = 0;
  }
  std::size_t limit_;
  Writer write_;
  std::vector<std::string> lists_[2];
  std::uint64_t bytes_[2] = {0, 0};
};

}  // namespace tarsel
