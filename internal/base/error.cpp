/*
 * Builds errors as immutable shared Rep nodes linked through their cause, so Is tests identity by
 * walking that chain of pointers.
 */
#include "internal/base/error.h"

namespace selvarinth {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Error::Wrapped(std::string message, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_}));
}

const std::string& Error::message() const {
  static const std::string empty;
  // A static empty string keeps the returned reference valid for a success value.
  return rep_ ? rep_->message : empty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only success; otherwise Is compares Rep addresses and never message
  // text.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  // Wrapping success returns success, so callers can wrap unconditionally.
  if (cause.ok()) return cause;
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message().size());
  message.append(prefix).append(": ").append(cause.message());
  return Error::Wrapped(std::move(message), cause);
}

}  // namespace selvarinth
