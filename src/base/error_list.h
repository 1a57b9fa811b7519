// Failures gathered by a sequence of steps that all run whatever the others
// gave (a clean-up removing many rules), reported together at the end.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vtrd {

class ErrorList {
 public:
  void add(Error e) { errors_.push_back(std::move(e)); }
  void add(const Status& s) {
    if (!s) errors_.push_back(s.error());
  }
  bool empty() const { return errors_.empty(); }
  const std::vector<Error>& errors() const { return errors_; }

  // Success when nothing was added; otherwise one error whose message joins
  // every message with "; ".
  Status status() const {
    if (errors_.empty()) return ok();
    if (errors_.size() == 1) return fail(errors_.front());
    std::string joined;
    for (const Error& e : errors_) {
      if (!joined.empty()) joined += "; ";
      joined += e.message();
    }
    return fail(std::move(joined));
  }

 private:
  std::vector<Error> errors_;
};

}  // namespace vtrd
