// Client of the router firmware's management API ("RCI"): plain HTTP with
// JSON on 127.0.0.1 port 79.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vtrd {

// Policy name -> field name -> value. Only "mark" is read.
using PolicyTable = std::map<std::string, std::map<std::string, nlohmann::json>>;

Result<std::string> rciGet(const std::string& path);
Result<std::string> rciPost(const nlohmann::json& document);
Status executeRCICommands(const std::vector<std::string>& commands);
Result<PolicyTable> rciGetPolicies();
void createAllPolicies(const std::vector<std::string>& names);

// The two halves that touch no network, for tests and the firmware stand-in.
// The POST body: compact, members sorted by name, "<" ">" "&" as themselves,
// a trailing newline.
Result<std::string> encodeRCIDocument(const nlohmann::json& document);
// "rci get policies: parse: ..." unless the body is a JSON object. An entry
// whose value is neither an object nor null is left out, with a [WARN] line
// that names it.
Result<PolicyTable> decodePolicyTable(std::string_view body);

}  // namespace vtrd
