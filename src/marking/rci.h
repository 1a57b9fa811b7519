// Client of the router firmware's management API ("RCI"): plain HTTP with
// JSON on 127.0.0.1 port 79.
#pragma once

#include <map>
#include <string>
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

}  // namespace vtrd
