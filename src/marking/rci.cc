// Requests, bodies and messages of the router's management API.
#include "marking/rci.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/log_escape.h"
#include "base/text.h"
#include "marking/policy_name.h"
#include "marking/rci_client.h"

namespace vtrd {

Result<std::string> rciGet(const std::string& path) {
  auto reply = rci::exchange("GET", "/rci" + path, "");
  if (!reply) {
    if (reply.error().stage == rci::Stage::Read) return wrapErr(fmt::format("rci get {}: read", path), reply.error().error);
    return wrapErr(fmt::format("rci get {}", path), reply.error().error);
  }
  if (reply->status != 200) return fail(fmt::format("rci get {}: status {}", path, reply->status));
  return std::move(reply->body);
}

Result<std::string> encodeRCIDocument(const nlohmann::json& document) {
  try {
    // nlohmann's objects keep their members sorted by name and it never
    // escapes '<', '>' or '&'; broken UTF-8 becomes U+FFFD instead of throwing.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()).wrap("rci post: marshal"));
  }
}

Result<std::string> rciPost(const nlohmann::json& document) {
  auto body = encodeRCIDocument(document);
  if (!body) return fail(body.error());
  auto reply = rci::exchange("POST", "/rci/", *body);
  if (!reply) {
    if (reply.error().stage == rci::Stage::Read) return wrapErr("rci post: read", reply.error().error);
    return wrapErr("rci post", reply.error().error);
  }
  // The body is the router's text: escaped before it can reach a log line.
  if (reply->status != 200) return fail(fmt::format("rci post: status {}: {}", reply->status, EscapedText{reply->body}));
  return std::move(reply->body);
}

Status executeRCICommands(const std::vector<std::string>& commands) {
  nlohmann::json batch = nlohmann::json::array();
  for (const auto& command : commands) batch.push_back({{"parse", command}});
  auto posted = rciPost(batch);
  if (!posted) return fail(posted.error());
  return ok();
}

Result<PolicyTable> decodePolicyTable(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(escapeForLog(e.what())).wrap("rci get policies: parse"));
  }
  if (!doc.is_object()) {
    return fail(Error(fmt::format("cannot decode {} into a policy table", doc.type_name())).wrap("rci get policies: parse"));
  }
  PolicyTable table;
  for (auto& [name, fieldsValue] : doc.items()) {
    // One malformed entry does not cost the other policies their rules.
    if (!fieldsValue.is_null() && !fieldsValue.is_object()) {
      logf("[WARN] Policy {} skipped: cannot decode {} into its fields", EscapedText{name}, fieldsValue.type_name());
      continue;
    }
    auto& policy = table[name];
    if (fieldsValue.is_null()) continue;
    for (auto& [field, value] : fieldsValue.items()) policy[field] = std::move(value);
  }
  return table;
}

Result<PolicyTable> rciGetPolicies() {
  auto body = rciGet("/show/ip/policy/");
  if (!body) return fail(body.error());
  return decodePolicyTable(*body);
}

void createAllPolicies(const std::vector<std::string>& names) {
  // A blank or a control character would change the command line the router
  // parses, so such a name is never sent.
  std::vector<std::string> sendable;
  for (const auto& name : names) {
    if (isSafePolicyName(name)) {
      sendable.push_back(name);
    } else {
      logf("[WARN] Skipping policy {:?}: the name holds white space or a control character", name);
    }
  }
  if (sendable.empty()) {
    logLine("[INFO] No policies to create");
    return;
  }
  logf("[INFO] Creating policies: {}", formatList(sendable));
  std::vector<std::string> commands;
  commands.reserve(sendable.size());
  for (const auto& name : sendable) commands.push_back("ip policy " + name);
  if (auto st = executeRCICommands(commands); !st) logf("[WARN] Failed to create policies via RCI: {}", st.error());
  nlohmann::json save = {{"system", {{"configuration", {{"save", true}}}}}};
  if (auto saved = rciPost(save); !saved) logf("[ERROR] Failed to save configuration: {}", saved.error());
  logLine("[INFO] Policy creation commands executed");
}

}  // namespace vtrd
