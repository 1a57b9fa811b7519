/*
 * Builds error chains in which each wrap holds a shared copy of the error beneath it, and walks
 * them to find a code or the root.
 */
#include "base/error.h"

#include <cstring>

namespace vtrd {

Error Error::withCode(std::string message, int code) {
  Error e(std::move(message));
  e.code_ = code;
  return e;
}

Error Error::fromErrno(int code) { return withCode(std::strerror(code), code); }

Error Error::wrap(std::string_view context) const {
  Error outer(fmt::format("{}: {}", context, message_));
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

std::optional<int> Error::code() const {
  // A wrapper has no code of its own, so the search normally ends at a cause.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return std::nullopt;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace vtrd
