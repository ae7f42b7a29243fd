/*
 * Decides whether a stateless MCP request may be dispatched and shapes the results that answer
 * one. check_stateless_request finds the `_meta` envelope, validates its members and then compares
 * the mirrored headers with the body, returning the first refusal it meets. On the way back
 * stateless_result fills in the members a handler left out, and discover_result passes its own
 * answer through it too. No state is kept between calls: the outcome depends on the arguments and
 * on the revision lists and keys in the headers.
 */
#include "net/mcp/envelope.h"

#include "base/crypto.h"
#include "base/json_read.h"

#include <algorithm>

namespace corvanel::net::mcp {
namespace {

// A "YYYY-MM-DD" text; dates of that form order as texts do.
bool is_revision_date(std::string_view text) {
  // The size test comes first, so that indexes 4 and 7 exist. Only the shape is checked, not the
  // calendar: "2026-13-40" passes.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Null stands for each way the envelope can be missing: the message, its params or its `_meta` is
// absent or not an object. Callers therefore need a single test.
const Json* mcp_envelope_of(const Json& message) {
  if (!message.is_object()) return nullptr;
  const Json* params = find_member(message, "params");
  if (params == nullptr || !params->is_object()) return nullptr;
  const Json* meta = find_member(*params, "_meta");
  return meta != nullptr && meta->is_object() ? meta : nullptr;
}

McpError mcp_invalid_envelope(std::string detail) {
  return McpError{kInvalidParams, "Invalid params: " + std::move(detail), nullptr};
}

McpError mcp_header_mismatch(std::string_view header, std::string_view sent, std::string_view body) {
  return McpError{kHeaderMismatch,
                  "Header mismatch: " + std::string(header) + " is \"" + std::string(sent) + "\" but the body says \"" +
                      std::string(body) + "\"",
                  nullptr};
}

// Applied both to the client information of a request and to the server's own identity in
// discover_result. Further members do not matter.
bool is_mcp_implementation(const Json& value) {
  if (!value.is_object()) return false;
  const Json* name = find_member(value, "name");
  const Json* version = find_member(value, "version");
  return name != nullptr && name->is_string() && version != nullptr && version->is_string();
}

// The body member Mcp-Name mirrors, by method.
std::optional<std::string_view> name_member_of(std::string_view method) {
  if (method == "tools/call" || method == "prompts/get") return "name";
  if (method == "resources/read") return "uri";
  // Nothing here means that the method has no mirrored member, and check_stateless_request then
  // accepts whatever Mcp-Name says.
  return std::nullopt;
}

// stateless_result adds the cache members for these methods alone; discover_result relies on
// "server/discover" being among them.
bool is_cacheable_method(std::string_view method) {
  return method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
         method == "resources/templates/list" || method == "resources/read" || method == "server/discover";
}

}  // namespace

bool is_stateless_revision(std::string_view revision) {
  return std::find(kStatelessRevisions.begin(), kStatelessRevisions.end(), revision) != kStatelessRevisions.end();
}

bool names_stateless_era(std::string_view revision) {
  // The shape must be tested before the comparison: as plain text "draft" orders after
  // "2026-07-28" and would count as a later revision. "2027-01-01" passes, "2025-06-18" does not.
  return is_revision_date(revision) && revision >= kFirstStatelessRevision;
}

std::optional<std::string> envelope_revision(const Json& message) {
  const Json* meta = mcp_envelope_of(message);
  if (meta == nullptr) return std::nullopt;
  const Json* version = find_member(*meta, kMetaProtocolVersion);
  if (version == nullptr || !version->is_string()) return std::nullopt;
  // The text is returned whether or not that revision is served; is_stateless_revision answers
  // that separately.
  return version->get<std::string>();
}

std::optional<McpError> check_stateless_request(const StatelessHeaders& headers, const Json& message) {
  // The transport asks only about requests; anything else is refused here rather than read
  // as one.
  const Json* method_member = message.is_object() ? find_member(message, "method") : nullptr;
  // The type is settled here because get_ref below needs a text.
  if (method_member == nullptr || !method_member->is_string()) {
    return McpError{kInvalidRequest, "Invalid Request: not a request", nullptr};
  }
  const std::string& method = method_member->get_ref<const std::string&>();
  const Json* meta = mcp_envelope_of(message);
  if (meta == nullptr) {
    return mcp_invalid_envelope("the request carries no _meta envelope (" + std::string(kMetaProtocolVersion) + ", " +
                            std::string(kMetaClientCapabilities) + ")");
  }
  const Json* version = find_member(*meta, kMetaProtocolVersion);
  if (version == nullptr || !version->is_string()) {
    return mcp_invalid_envelope("the _meta envelope needs " + std::string(kMetaProtocolVersion) + " as a text");
  }
  const std::string& revision = version->get_ref<const std::string&>();
  // Served means listed exactly, so a later date such as "2027-01-01" is refused too. The error
  // data then lists what is served, from which a client can choose another revision.
  if (!is_stateless_revision(revision)) {
    Json supported = Json::array();
    for (std::string_view known : kStatelessRevisions) supported.push_back(std::string(known));
    return McpError{kUnsupportedRevision, "Unsupported protocol version: " + revision,
                    Json{{"supported", std::move(supported)}, {"requested", revision}}};
  }
  const Json* capabilities = find_member(*meta, kMetaClientCapabilities);
  // An empty object is enough: the capabilities must be stated, even when there are none.
  if (capabilities == nullptr || !capabilities->is_object()) {
    return mcp_invalid_envelope("the _meta envelope needs " + std::string(kMetaClientCapabilities) + " as an object");
  }
  const Json* info = find_member(*meta, kMetaClientInfo);
  // Leaving the client information out is fine, but a malformed one is refused rather than
  // ignored.
  if (info != nullptr && !is_mcp_implementation(*info)) {
    return mcp_invalid_envelope(std::string(kMetaClientInfo) + " needs a name and a version");
  }

  // From here on the body is known to be well formed and is what the headers are measured against.
  // An absent header passes; one that was sent must match exactly, case included.
  if (headers.protocol_version && *headers.protocol_version != revision) {
    return mcp_header_mismatch("MCP-Protocol-Version", *headers.protocol_version, revision);
  }
  if (headers.method && *headers.method != method) return mcp_header_mismatch("Mcp-Method", *headers.method, method);
  if (headers.name) {
    auto member = name_member_of(method);
    const Json* params = find_member(message, "params");
    const Json* value = member && params != nullptr && params->is_object() ? find_member(*params, *member) : nullptr;
    std::optional<std::string> sent = decode_mcp_header_value(*headers.name);
    // An absent or non-text member becomes "" here so that the error message has something to
    // quote.
    const std::string body = value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
    // The tests on value are needed beside the comparison: with an empty Mcp-Name and no "name" in
    // the params both texts are "", and they alone still refuse it. A header whose Base64 does not
    // decode is a mismatch as well. "=?base64?YWJj?=" agrees with the name "abc".
    if (member && (!sent || value == nullptr || !value->is_string() || *sent != body)) {
      return mcp_header_mismatch("Mcp-Name", *headers.name, body);
    }
  }
  return std::nullopt;
}

std::optional<std::string> decode_mcp_header_value(std::string_view value) {
  constexpr std::string_view prefix = "=?base64?";
  constexpr std::string_view suffix = "?=";
  // The size test keeps prefix and suffix from sharing a '?': "=?base64?=" has 10 characters,
  // starts and ends as required, but 10 - 9 - 2 would wrap around below. Such a text is returned
  // as a plain value.
  if (value.size() < prefix.size() + suffix.size() || !value.starts_with(prefix) || !value.ends_with(suffix)) {
    return std::string(value);
  }
  return base::decode_base64(value.substr(prefix.size(), value.size() - prefix.size() - suffix.size()));
}

Json stateless_result(std::string_view method, Json result) {
  // A result that is not an object has no place for members and goes back unchanged.
  if (!result.is_object()) return result;
  if (!result.contains("resultType")) result["resultType"] = "complete";
  if (is_cacheable_method(method)) {
    // The two members are filled in separately, so a handler that sets "ttlMs" alone keeps its
    // value and still gets the "private" scope.
    if (!result.contains("ttlMs")) result["ttlMs"] = 0;
    if (!result.contains("cacheScope")) result["cacheScope"] = "private";
  }
  return result;
}

Json discover_result(const Json& server_info) {
  Json versions = Json::array();
  for (std::string_view revision : kProtocolRevisions) versions.push_back(std::string(revision));
  for (std::string_view revision : kStatelessRevisions) versions.push_back(std::string(revision));
  Json result = Json::object();
  result["supportedVersions"] = std::move(versions);
  const Json* capabilities = server_info.is_object() ? find_member(server_info, "capabilities") : nullptr;
  // "capabilities" is present in the answer even when the server information lacks it or is no
  // object, then as {}. The instructions and the identity are left out instead.
  result["capabilities"] = capabilities != nullptr && capabilities->is_object() ? *capabilities : Json::object();
  if (const Json* instructions = server_info.is_object() ? find_member(server_info, "instructions") : nullptr;
      instructions != nullptr && instructions->is_string()) {
    result["instructions"] = *instructions;
  }
  if (const Json* identity = server_info.is_object() ? find_member(server_info, "serverInfo") : nullptr;
      identity != nullptr && is_mcp_implementation(*identity)) {
    Json meta = Json::object();
    meta[std::string(kMetaServerInfo)] = *identity;
    result["_meta"] = std::move(meta);
  }
  // The method name given here selects the cache defaults, so the answer also carries
  // "resultType", "ttlMs" and "cacheScope".
  return stateless_result("server/discover", std::move(result));
}

// Codes other than resource-not-found pass through as they are.
int stateless_error_code(int code) { return code == kResourceNotFound ? kInvalidParams : code; }

}  // namespace corvanel::net::mcp
