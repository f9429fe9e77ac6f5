#pragma once
// FrameFields: the strict reader behind every typed frame's fromValue. It
// reads the members of one JSON object by name, each with the one type the
// protocol gives it, and remembers the first fault: a member of the wrong
// type, a required member missing, or (at the end) a member no reader asked
// for. The fault names the frame and the member, so the trace line of a
// refused frame says what was wrong with it.
//
// Owned by the caller for the span of one fromValue; one thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel::protocol {

class FrameFields {
 public:
  // `where` names the frame (or the nested object) in error texts.
  FrameFields(const Value& object, std::string where);

  // Each reader returns the member when present and well typed; nullopt when
  // absent (or on a fault, which status() then reports).
  std::optional<std::string> string(std::string_view key, bool required = false);
  std::optional<std::int64_t> integer(std::string_view key, bool required = false);
  std::optional<bool> boolean(std::string_view key);
  // A flag: a boolean, or a number (0 is false).
  std::optional<bool> flag(std::string_view key);
  // A text that may come as a number (the number's text).
  std::optional<std::string> text(std::string_view key);
  // A JSON number, integer or real, kept as it came (so it goes back out the same).
  std::optional<Value> number(std::string_view key);
  std::optional<Value> dictionary(std::string_view key, bool required = false);
  std::optional<std::vector<std::string>> strings(std::string_view key);
  std::optional<std::vector<std::int64_t>> integers(std::string_view key);
  // Any value at all (a member whose presence is what counts).
  std::optional<Value> any(std::string_view key);
  // Marks a member as known without reading it.
  void allow(std::string_view key);

  // An integer that must lie in [low, high].
  std::optional<std::int64_t> integerIn(std::string_view key, std::int64_t low, std::int64_t high,
                                        bool required = false);

  // The first fault, or "unknown member" when the object has a member that no
  // reader asked for. Call after the last reader.
  Status status() const;
  // The first fault, members that no reader asked for let through (a frame
  // whose sender may add members of its own).
  Status statusOfReadMembers() const;

 private:
  const Value* take(std::string_view key, bool required);
  void fail(std::string_view key, std::string_view what);

  const Value& object_;
  std::string where_;
  std::set<std::string, std::less<>> known_;
  std::optional<std::string> fault_;
};

}  // namespace tarsel::protocol
