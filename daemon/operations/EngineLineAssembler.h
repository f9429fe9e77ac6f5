#pragma once
// EngineLineAssembler: joins the pieces of engine text that successive reads of
// an output or error file hand over into whole lines. A line cut by a read
// boundary is held back until the read that brings its line end (or until the
// caller takes it at the end of the run), so a phrase split across two reads is
// seen whole.
//
// Owned by one parser; not thread-safe (each engine's parser runs on its
// engine's thread).

#include <string>
#include <string_view>

namespace tarsel {

class EngineLineAssembler {
 public:
  // Adds a piece of text. Returns every complete line known now (the held
  // part joined with the piece, up to and including its last "\n"); the part
  // after the last "\n" is held. The view stays valid until the next call.
  std::string_view append(std::string_view piece);
  // The held partial line, which is then forgotten.
  std::string takeRemainder();
  void clear();
  bool holdsText() const { return !carry_.empty(); }

  // Calls f(line) for each line of `text` split at "\n", without the "\n"
  // and without one "\r" before it. A final piece after the last "\n" counts
  // as a line when it is not empty. f returns false to stop early.
  template <typename F>
  static void forEachLine(std::string_view text, F&& f) {
    std::size_t from = 0;
    while (from < text.size()) {
      std::size_t nl = text.find('\n', from);
      std::size_t end = nl == std::string_view::npos ? text.size() : nl;
      std::string_view line = text.substr(from, end - from);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!f(line)) return;
      if (nl == std::string_view::npos) return;
      from = nl + 1;
    }
  }

 private:
  std::string carry_;
  std::string joined_;
};

}  // namespace tarsel
