// The one HTTP client of the router's management API, shared by every
// exchange, with an overall deadline per exchange and a bounded body.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"

namespace vtrd::rci {

inline constexpr auto kExchangeDeadline = std::chrono::seconds(10);
inline constexpr size_t kMaxBody = 1 << 20;

enum class Stage {
  Exchange,  // nothing usable came back: refused, timed out before the status line
  Read,      // the status line came, the body could not be read
};

struct Reply {
  int status = 0;
  std::string body;  // at most kMaxBody bytes; the rest is dropped
};

struct ExchangeError {
  Stage stage;
  Error error;
};

// GET (body empty) or POST of `body` as application/json to `path`.
std::expected<Reply, ExchangeError> exchange(const std::string& method, const std::string& path,
                                             const std::string& body);

}  // namespace vtrd::rci
