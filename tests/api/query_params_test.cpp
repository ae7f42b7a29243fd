/*
 * Checks how a request's query string and path become typed values, and how stored model settings
 * are read from JSON. The query readers are called directly on a built request, while the path
 * pair needs a real router, since it is the route pattern that names the parameters. Each reader
 * returns either a value or an error, and tests that expect success dereference the result. The
 * last two tests need no request and feed parsed JSON straight to the store's readers.
 */
#include "api/query_params.h"

#include "base/async/runtime.h"
#include "net/http.h"
#include "net/router.h"
#include "store/session/record_json.h"

#include <gtest/gtest.h>

namespace corvanel::api {
namespace {

net::Request get(std::string target) { return net::Request::make("GET", std::move(target)); }

// Absent and empty stay distinct: no chatId gives no value, while "chatId=" gives an empty string.
// Unknown names are skipped, and values are decoded, with %5F read as "_", %2F as "/" and "+" as a
// space.
TEST(QueryParams, MembersAreAbsentEmptyOrDecodedText) {
  EXPECT_FALSE(read_jobs_query(get("/api/jobs"))->chat_id);
  EXPECT_FALSE(read_jobs_query(get("/api/jobs?ChatId=a"))->chat_id);  // names are case-sensitive
  EXPECT_EQ(read_jobs_query(get("/api/jobs?chatId="))->chat_id, "");
  EXPECT_EQ(read_jobs_query(get("/api/jobs?other=1&chatId=c%5F1"))->chat_id, "c_1");
  EXPECT_EQ(read_session_delete_query(get("/api/chats/c?mode=delete+nodes"))->mode, "delete nodes");
  EXPECT_EQ(read_attachment_path_query(get("/api/chats/c/attachments/a?path=lab%2Fdata.csv"))->path, "lab/data.csv");
  EXPECT_EQ(read_browser_action_query(get("/api/subscriptions/browser?id=act_1"))->id, "act_1");
}

// Repetition alone is the fault: two equal values are refused, and so is an empty value followed
// by a full one. The error turns itself into a plain-text 400 that names the member.
TEST(QueryParams, ARepeatedMemberIsRefused) {
  auto twice = read_jobs_query(get("/api/jobs?chatId=a&chatId=b"));
  ASSERT_FALSE(twice);
  auto response = twice.error().response();
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body_text(), "Failed to deserialize query string: duplicate field `chatId`");
  EXPECT_FALSE(read_session_delete_query(get("/x?mode=a&mode=a")));
  EXPECT_FALSE(read_attachment_path_query(get("/x?path=&path=b")));
  EXPECT_FALSE(read_browser_action_query(get("/x?id=1&id=2")));
}

TEST(QueryParams, PathPairIsTheTwoDecodedParametersInPatternOrder) {
  net::Router router;
  // The handler writes here through a reference, so this must outlive the handler. block_on
  // returns once the response is ready, after which reading it is in order.
  std::pair<std::string, std::string> seen;
  router.route("/api/chats/{id}/attachments/{aid}").get([&seen](net::Request& request) -> net::asio::awaitable<net::Response> {
    seen = path_pair(request);
    co_return net::Response(204);
  });
  auto handler = std::move(router).build();
  base::Runtime runtime{1};
  auto request = get("/api/chats/chat%201/attachments/att_2");
  EXPECT_EQ(runtime.block_on(handler(request)).status, 204);
  EXPECT_EQ(seen, (std::pair<std::string, std::string>{"chat 1", "att_2"}));
}

// A null model or thinkingLevel reads as absent and is not kept in extra, where only temperature
// ends up. A value of the wrong type, such as the number 3 for a level, fails the whole read
// instead of being dropped.
TEST(ModelChoice, SettingsKeepOtherMembersAndReadNullAsAbsent) {
  auto settings = store::session::session_model_settings_from_json_value(
      Json::parse(R"({"model": null, "thinkingLevel": "high", "temperature": 0.5})"));
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_FALSE(settings->model);
  EXPECT_EQ(settings->thinking_level, "high");
  EXPECT_EQ(settings->extra, Json::parse(R"({"temperature": 0.5})"));

  auto with_model = store::session::session_model_settings_from_json_value(
      Json::parse(R"({"model": ["anthropic", "claude"], "thinkingLevel": null})"));
  ASSERT_TRUE(with_model) << with_model.error().text();
  EXPECT_EQ(with_model->model, (store::session::ModelRef{"anthropic", "claude"}));
  EXPECT_FALSE(with_model->thinking_level);

  EXPECT_FALSE(store::session::session_model_settings_from_json_value(Json::parse(R"({"thinkingLevel": 3})")));
  EXPECT_FALSE(store::session::session_model_settings_from_json_value(Json::parse(R"([])")));
}

// The object form is read by key and ignores the extra "x", while the array form is read by
// position, provider first. The error texts must tell a short array from a missing provider.
TEST(ModelChoice, ModelRefAsObjectOrPair) {
  using store::session::model_ref_from_json_value;
  using store::session::ModelRef;
  EXPECT_EQ(model_ref_from_json_value(Json::parse(R"({"provider": "p", "id": "m", "x": 1})")), (ModelRef{"p", "m"}));
  EXPECT_EQ(model_ref_from_json_value(Json::parse(R"(["p", "m"])")), (ModelRef{"p", "m"}));
  auto one = model_ref_from_json_value(Json::parse(R"(["p"])"));
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().text().find("invalid length 1"), std::string::npos) << one.error().text();
  EXPECT_FALSE(model_ref_from_json_value(Json::parse("5")));
  auto no_provider = model_ref_from_json_value(Json::parse(R"({"id": "m"})"));
  ASSERT_FALSE(no_provider);
  EXPECT_NE(no_provider.error().text().find("provider"), std::string::npos) << no_provider.error().text();
}

}  // namespace
}  // namespace corvanel::api
