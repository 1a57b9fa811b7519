// Error values: a message, an optional errno and a wrapped cause.
//
// Wrapping prepends "context: " to the message and keeps the cause, so that
// a caller can still find the kernel's error number or the root cause
// ("netlink create set: file exists" wraps "file exists", errno 17).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vtrd {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error that carries an errno (or another numeric code, such as
  // ipset's own 4096+ codes from a netlink acknowledgement).
  static Error withCode(std::string message, int code);
  // strerror(code) as the message, code as the errno.
  static Error fromErrno(int code);

  // "context: " + message, with this error as the cause.
  Error wrap(std::string_view context) const;

  const std::string& message() const { return message_; }
  // The first code found along the chain, starting at this error.
  std::optional<int> code() const;
  // The code, or -1 when the chain carries none.
  int codeOr(int fallback = -1) const { return code().value_or(fallback); }
  const Error* cause() const { return cause_.get(); }
  const Error& root() const;

 private:
  std::string message_;
  std::optional<int> code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
// "context: cause" as an unexpected value, for `return wrapErr("ctx", r.error());`
inline std::unexpected<Error> wrapErr(std::string_view context, const Error& cause) {
  return std::unexpected(cause.wrap(context));
}

inline Status ok() { return {}; }

}  // namespace vtrd

template <>
struct fmt::formatter<vtrd::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vtrd::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
