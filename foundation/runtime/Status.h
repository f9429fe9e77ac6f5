#pragma once
// Status and Result: how errors travel inside our own code. A Status keeps the
// errno (0 when the failure has none) and a context text for the trace line.
// No exception crosses a library boundary; the published interfaces keep their
// boolean and empty results and convert at their edge.

#include <cerrno>
#include <string>
#include <utility>
#include <variant>

namespace tarsel {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status ok() { return Status(); }
  static Status error(std::string context, int err = 0) { return Status(std::move(context), err, false); }
  // Captures the current errno.
  static Status fromErrno(std::string context) { return Status(std::move(context), errno, false); }

  bool isOk() const { return ok_; }
  explicit operator bool() const { return ok_; }
  int errorNumber() const { return errno_; }
  const std::string& context() const { return context_; }
  // "context: strerror(errno)" or just the context.
  std::string message() const;

 private:
  Status(std::string context, int err, bool ok) : ok_(ok), errno_(err), context_(std::move(context)) {}
  bool ok_ = true;
  int errno_ = 0;
  std::string context_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}                       // NOLINT: implicit by design
  Result(Status status) : v_(std::move(status)) {}                // NOLINT: must be an error
  bool isOk() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return isOk(); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T valueOr(T fallback) const { return isOk() ? std::get<T>(v_) : std::move(fallback); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Status status() const { return isOk() ? Status::ok() : std::get<Status>(v_); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace tarsel
