// The subject list, the knowledge-base integration and the Claude Code status over the router:
// their answers and the statuses, codes and plain bodies of their refusals.
#include "api/router.h"
#include "api/state.h"
#include "app/catalog/book_list.h"
#include "app/services.h"
#include "base/async/runtime.h"
#include "store/book_list.h"
#include "store/paths.h"
#include "store/session/store.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvanel::api {
namespace {

using corvanel::testing::kChat;
using corvanel::testing::kLaunch;
using corvanel::testing::launch_request;

class IntegrationRoutes : public ::testing::Test {
 protected:
  void start() {
    state = new_app_state(core_config(dir.path()), kLaunch);
    app = build_router(state);
  }
  net::Response call(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                     std::string content_type = "application/json") {
    auto request = launch_request(std::move(method), std::move(path), body.value_or(""),
                                  body ? std::optional<std::string>(content_type) : std::nullopt);
    return runtime.block_on(app(request));
  }
  static Json json(const net::Response& r) { return Json::parse(r.body_text()); }

  base::Runtime runtime{2};
  corvanel::testing::TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

// No OpenStax reader in these states: a refresh always fails, so a stale list is what serves.
TEST_F(IntegrationRoutes, SubjectsListTheDisciplinesAndWhicheverBookListCanBeHad) {
  const auto now = std::chrono::system_clock::now();
  const std::vector<store::BookEntry> books = {{"osbooks-biology-bundle/biology-2e", "Biology 2e"},
                                               {"osbooks-physics/college-physics", "College Physics"}};
  struct Case {
    const char* what;
    std::optional<std::chrono::system_clock::time_point> saved_at;  // none: no list saved
    bool books_shown;
  };
  const Case cases[] = {
      {"a fresh list", now, true},
      {"a stale list, its refresh failing", now - std::chrono::hours(48), true},
      {"no list ever saved", std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(store::openstax_books_path(dir.path()));
    if (c.saved_at) {
      ASSERT_TRUE(store::write_book_list(store::openstax_books_path(dir.path()), books, *c.saved_at));
    }
    start();
    ASSERT_TRUE(state->services.chats->save_session(corvanel::testing::session_with({})));

    const auto listed = call("GET", "/api/subjects");
    ASSERT_EQ(listed.status, 200) << c.what;
    const Json answer = json(listed);
    ASSERT_EQ(answer["disciplines"].size(), 20u) << c.what;
    EXPECT_EQ(answer["disciplines"][0], Json({{"id", "biology"}, {"label", "Biology"}, {"family", "stem"}}));
    EXPECT_EQ(answer["disciplines"][19], Json({{"id", "other"}, {"label", "Other"}, {"family", "other"}}));
    EXPECT_EQ(answer.begin().key(), "disciplines");
    const auto put_book = call("PUT", "/api/chats/" + kChat + "/subject",
                               R"({"discipline":"physics","kind":"general","book":"osbooks-physics/college-physics"})");
    if (c.books_shown) {
      EXPECT_EQ(answer["books"], store::book_entry_json(books)) << c.what;
      EXPECT_FALSE(answer.contains("booksError")) << c.what;
      ASSERT_EQ(put_book.status, 200) << c.what << put_book.body_text();
      EXPECT_EQ(json(put_book)["subject"]["book"], "osbooks-physics/college-physics");
      const auto unknown = call("PUT", "/api/chats/" + kChat + "/subject", R"({"discipline":"physics","book":"nope"})");
      EXPECT_EQ(unknown.status, 400) << c.what;
      EXPECT_EQ(json(unknown)["code"], "unknown_book");
      // A list that changes (a refresh) changes the answer.
      const std::vector<store::BookEntry> refreshed = {{"osbooks-chemistry/chemistry-2e", "Chemistry 2e"}};
      state->services.subjecting.books->save(refreshed);
      EXPECT_EQ(json(call("GET", "/api/subjects"))["books"], store::book_entry_json(refreshed)) << c.what;
    } else {
      EXPECT_EQ(answer["books"], Json::array());
      EXPECT_EQ(answer["booksError"], "The book list couldn't be fetched just now \xE2\x80\x94 try again in a minute.");
      EXPECT_EQ(put_book.status, 503);
      EXPECT_EQ(json(put_book)["code"], "books_unavailable");
    }
  }
}

TEST_F(IntegrationRoutes, TheKnowledgeBaseRoutesAnswerTheViewOrTheirRefusal) {
  start();
  const auto off = call("GET", "/api/integrations/kb");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body_text(), R"({"enabled":false,"running":false,"url":null,"port":null,"token":null,"portChanged":false,"error":null})");

  const auto disabled = call("POST", "/api/integrations/kb/token");
  EXPECT_EQ(disabled.status, 409);
  EXPECT_EQ(disabled.body_text(), R"({"error":"the knowledge-base integration is off","code":"kb_disabled"})");

  const auto bad = call("PUT", "/api/integrations/kb", R"({"enabled":"yes"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body_text(), R"({"error":"the body must carry {enabled: boolean}"})");
  EXPECT_EQ(call("PUT", "/api/integrations/kb", "enabled=true", "text/plain").status, 415);
  EXPECT_EQ(call("PUT", "/api/integrations/kb", "{} {}").status, 400);

  const auto on = call("PUT", "/api/integrations/kb", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body_text();
  EXPECT_EQ(json(on)["running"], true);
  const auto rotated = call("POST", "/api/integrations/kb/token");
  ASSERT_EQ(rotated.status, 200) << rotated.body_text();
  EXPECT_NE(json(rotated)["token"], json(on)["token"]);
  EXPECT_EQ(json(rotated)["port"], json(on)["port"]);
  EXPECT_EQ(json(call("GET", "/api/integrations/kb")), json(rotated));
  const auto switched_off = call("PUT", "/api/integrations/kb", R"({"enabled":false})");
  ASSERT_EQ(switched_off.status, 200);
  EXPECT_EQ(switched_off.body_text(), off.body_text());
}

TEST_F(IntegrationRoutes, ClaudeCodeIsRefusedWithoutAConnection) {
  auto with_executor = new_app_state(core_config(dir.path()), kLaunch, runtime.executor());
  app = build_router(with_executor);
  const auto refused = call("GET", "/api/claude-code");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body_text(), "{\"error\":\"the Claude integration is not connected \xE2\x80\x94 run Connect Claude first\"}");
  app = {};
  with_executor.reset();
}

}  // namespace
}  // namespace corvanel::api
