// Runs of the `ip` tool and the reading of its answers.
#include "direct/ip_tool.h"

#include <utility>

namespace vtrd {

const char* familyName(bool ipv6) { return ipv6 ? "IPv6" : "IPv4"; }

CommandOutput runIp(bool ipv6, Args args) {
  // The family switch is a global option and must stand before the object: "route flush" becomes
  // "ip -6 route flush".
  if (ipv6) args.insert(args.begin(), "-6");
  return runCommand("ip", args);
}

bool alreadyExists(const CommandOutput& r) { return r.output.find("File exists") != std::string::npos; }

// The short phrase covers both "No such file or directory" and "No such process", the kernel's
// answers for a missing rule and a missing route.
bool noSuchEntry(const CommandOutput& r) { return r.output.find("No such") != std::string::npos; }

bool tableMissing(const CommandOutput& r) {
  return r.output.find("FIB table does not exist") != std::string::npos;
}

bool deviceMissing(const CommandOutput& r) {
  return r.output.find("can't find device") != std::string::npos ||
         r.output.find("Cannot find device") != std::string::npos;
}

std::unexpected<Error> commandError(std::string_view context, const CommandOutput& r) {
  std::string message = fmt::format("{}: {}, output: {}", context, r.error->message(), r.output);
  // The errno is carried beside the text, so a caller can test it without parsing the message; a
  // cause without one gives a text-only error.
  if (auto code = r.error->code()) return fail(Error::withCode(std::move(message), *code));
  return fail(std::move(message));
}

}  // namespace vtrd
