#include "net/mcp/envelope.h"

#include <gtest/gtest.h>

namespace corvanel::net::mcp {
namespace {

constexpr std::string_view kEnvelope =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"}})";

Json request_with(const std::string& method, const std::string& params) {
  return Json::parse(R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
}

TEST(McpEnvelope, RulesOfAStatelessRequest) {
  const StatelessHeaders plain{"2026-07-28", "tools/call", "read"};
  struct Case {
    std::string label;
    StatelessHeaders headers;
    std::string method;
    std::string params;
    int code;  // 0: accepted
  };
  const std::string call = R"({"name":"read","arguments":{},)" + std::string(kEnvelope) + "}";
  const std::vector<Case> cases{
      {"complete", plain, "tools/call", call, 0},
      {"headers left out", {}, "tools/call", call, 0},
      {"Mcp-Name in Base64", {"2026-07-28", "tools/call", "=?base64?cmVhZA==?="}, "tools/call", call, 0},
      {"no client info", {"2026-07-28", "tools/list", std::nullopt}, "tools/list",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}})",
       0},
      {"no params", plain, "tools/call", "null", kInvalidParams},
      {"no _meta", plain, "tools/call", R"({"name":"read"})", kInvalidParams},
      {"_meta not an object", plain, "tools/call", R"({"name":"read","_meta":[]})", kInvalidParams},
      {"version not a text", plain, "tools/call",
       R"({"name":"read","_meta":{"io.modelcontextprotocol/protocolVersion":20260728,"io.modelcontextprotocol/clientCapabilities":{}}})",
       kInvalidParams},
      {"no client capabilities", plain, "tools/call",
       R"({"name":"read","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})", kInvalidParams},
      {"capabilities not an object", plain, "tools/call",
       R"({"name":"read","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":true}})",
       kInvalidParams},
      {"client info without a version", plain, "tools/call",
       R"({"name":"read","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"t"}}})",
       kInvalidParams},
      {"a 2025 revision in the envelope", {"2025-11-25", "tools/list", std::nullopt}, "tools/list",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}})",
       kUnsupportedRevision},
      {"a later revision", {"2027-01-01", "tools/list", std::nullopt}, "tools/list",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01","io.modelcontextprotocol/clientCapabilities":{}}})",
       kUnsupportedRevision},
      {"version header disagrees", {"2025-06-18", "tools/call", "read"}, "tools/call", call, kHeaderMismatch},
      {"method header disagrees", {"2026-07-28", "tools/list", "read"}, "tools/call", call, kHeaderMismatch},
      {"name header disagrees", {"2026-07-28", "tools/call", "write"}, "tools/call", call, kHeaderMismatch},
      {"name header in broken Base64", {"2026-07-28", "tools/call", "=?base64?c?="}, "tools/call", call,
       kHeaderMismatch},
      {"name header but no name in the body", plain, "tools/call", R"({)" + std::string(kEnvelope) + "}",
       kHeaderMismatch},
      {"name header on a method without a name", {"2026-07-28", "tools/list", "read"}, "tools/list",
       R"({)" + std::string(kEnvelope) + "}", 0},
      {"resources/read mirrors the uri", {"2026-07-28", "resources/read", "kb://a"}, "resources/read",
       R"({"uri":"kb://a",)" + std::string(kEnvelope) + "}", 0},
  };
  for (const Case& c : cases) {
    auto refused = check_stateless_request(c.headers, request_with(c.method, c.params));
    EXPECT_EQ(refused ? refused->code : 0, c.code) << c.label << (refused ? ": " + refused->message : "");
  }
}

// Found by fuzzing: a message without a text method read a member that is not there.
TEST(McpEnvelope, AMessageThatIsNotARequestIsRefused) {
  const std::string params = R"({"uri":"kb://a",)" + std::string(kEnvelope) + "}";
  for (const char* text : {R"({"jsonrpc":"2.0","id":1,"params":)", R"({"jsonrpc":"2.0","id":1,"method":7,"params":)"}) {
    auto refused = check_stateless_request({"2026-07-28", "resources/read", "kb://a"}, Json::parse(text + params + "}"));
    ASSERT_TRUE(refused) << text;
    EXPECT_EQ(refused->code, kInvalidRequest) << text;
  }
  EXPECT_TRUE(check_stateless_request({}, Json::array()));
}

TEST(McpEnvelope, AnUnsupportedRevisionListsWhatIsServed) {
  auto refused = check_stateless_request(
      {}, request_with("tools/list",
                       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01","io.modelcontextprotocol/clientCapabilities":{}}})"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "Unsupported protocol version: 2099-01-01");
  EXPECT_EQ(refused->data, Json::parse(R"({"supported":["2026-07-28"],"requested":"2099-01-01"})"));
}

TEST(McpEnvelope, WhichRevisionsAreStateless) {
  for (auto [text, era, served] : std::vector<std::tuple<std::string, bool, bool>>{{"2026-07-28", true, true},
                                                                                  {"2027-01-01", true, false},
                                                                                  {"2025-11-25", false, false},
                                                                                  {"2026-7-28", false, false},
                                                                                  {"9999-99-9x", false, false},
                                                                                  {"", false, false}}) {
    EXPECT_EQ(names_stateless_era(text), era) << text;
    EXPECT_EQ(is_stateless_revision(text), served) << text;
  }
  EXPECT_EQ(envelope_revision(request_with("x", "{" + std::string(kEnvelope) + "}")), "2026-07-28");
  EXPECT_EQ(envelope_revision(request_with("x", R"({"_meta":{}})")), std::nullopt);
  EXPECT_EQ(envelope_revision(request_with("x", "[]")), std::nullopt);
}

TEST(McpEnvelope, ResultsCarryTheirTypeAndCacheFields) {
  EXPECT_EQ(stateless_result("tools/call", Json::parse(R"({"content":[],"isError":false})")),
            Json::parse(R"({"content":[],"isError":false,"resultType":"complete"})"));
  EXPECT_EQ(stateless_result("tools/list", Json::parse(R"({"tools":[]})")),
            Json::parse(R"({"tools":[],"resultType":"complete","ttlMs":0,"cacheScope":"private"})"));
  // What a handler set itself stays.
  EXPECT_EQ(stateless_result("resources/read", Json::parse(R"({"contents":[],"ttlMs":5000,"cacheScope":"public"})")),
            Json::parse(R"({"contents":[],"ttlMs":5000,"cacheScope":"public","resultType":"complete"})"));

  Json discovered = discover_result(Json::parse(
      R"({"capabilities":{"tools":{}},"serverInfo":{"name":"echo","version":"1"},"instructions":"hi"})"));
  EXPECT_EQ(discovered, Json::parse(R"({"supportedVersions":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"],
      "capabilities":{"tools":{}},"instructions":"hi","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"echo","version":"1"}},
      "resultType":"complete","ttlMs":0,"cacheScope":"private"})"));
  // A server without identity or capabilities still answers a well-formed result.
  EXPECT_EQ(discover_result(Json::object())["capabilities"], Json::object());
  EXPECT_FALSE(discover_result(Json::object()).contains("_meta"));

  EXPECT_EQ(stateless_error_code(kResourceNotFound), kInvalidParams);
  EXPECT_EQ(stateless_error_code(kMethodNotFound), kMethodNotFound);
}

}  // namespace
}  // namespace corvanel::net::mcp
