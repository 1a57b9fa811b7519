// Running the system's tools (iptables, ip, ipset, ...).
//
// A tool is found through PATH and started with an argument vector; no shell
// is ever involved, so no argument is split, globbed or interpreted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vtrd {

struct CommandOutput {
  // What the tool printed; returned whether or not the run succeeded.
  std::string output;
  // None when the tool ran and exited with status 0; otherwise why not:
  // not found, "exit status N", or "signal: ...".
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

using Args = std::vector<std::string>;

// Standard output and standard error together, in arrival order; stdin is
// /dev/null.
CommandOutput runCommand(std::string_view executable, const Args& args);

// As runCommand, with `input` written to the tool's standard input (the
// restore programs read their batch there).
CommandOutput runCommandWithInput(std::string_view executable, const Args& args,
                                  std::string_view input);

// Standard output only; standard error goes to /dev/null.
CommandOutput runCommandStdout(std::string_view executable, const Args& args);

}  // namespace vtrd
