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
  // The same as forEachLine over what append(piece) returns, without joining
  // the whole piece to the held part: only the line the piece completes is
  // copied, the other lines are read in the piece itself.
  template <typename F>
  void appendEachLine(std::string_view piece, F&& f) {
    const std::size_t lastNl = piece.rfind('\n');
    if (lastNl == std::string_view::npos) {
      carry_.append(piece);
      return;
    }
    std::string_view complete = piece.substr(0, lastNl + 1);
    const std::string_view rest = piece.substr(lastNl + 1);
    bool joined = false;
    if (!carry_.empty()) {
      const std::size_t firstNl = complete.find('\n');
      joined_.assign(carry_);
      joined_.append(complete.substr(0, firstNl + 1));
      complete.remove_prefix(firstNl + 1);
      joined = true;
    }
    carry_.assign(rest);
    bool go = true;
    if (joined) forEachLine(joined_, [&](std::string_view line) { return go = f(line); });
    if (go) forEachLine(complete, f);
  }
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
