// Errors are values. An empty Error means success; a set one carries its
// message and, when it wraps another error, that cause, so callers can
// recognise shared error values (e.g. storage::ErrNotFound) through any
// number of wrappings with Is().
//
// Shared error values are made once with Error::New and compared by
// identity, never by text. Thread-safe: an Error is immutable.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace selvarinth {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  static Error New(std::string message);
  // An error with its own message that keeps `cause` for Is().
  static Error Wrapped(std::string message, const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text ("db: ping: connection refused"); empty on success.
  const std::string& message() const;
  // The wrapped error, or success when there is none.
  Error cause() const;
  // True when this error, or any error it wraps, is `target` itself.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Errorf("invalid log level {}", x): a fresh error with a formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Wrap("db: ping", err) gives "db: ping: <err>" keeping err as the cause.
// Wrapping success gives success.
Error Wrap(std::string_view prefix, const Error& cause);

// A value or an error, for operations that produce something.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return error_.ok(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  // REQUIRES: ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace selvarinth

template <>
struct fmt::formatter<selvarinth::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const selvarinth::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
