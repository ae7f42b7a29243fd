// The knowledge-base handler's own paths: the log event of each request (names and lengths,
// never what was asked for), and the answer when a knowledge read does not finish: the read
// threw, or the job permits were closed under it.
#include "kb/handler.h"

#include "base/async/runtime.h"
#include "kb/scripted_knowledge.h"
#include "kb/server.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace corvanel::kb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Knowledge whose every read throws, as a fault that escapes a store's error path does.
class ThrowingKnowledge final : public KnowledgeSource {
 public:
  std::string debug_form() const override { return "ThrowingKnowledge"; }
  std::expected<KbKnowledgeMap, std::string> read_knowledge_map() const override { throw std::runtime_error("map broke"); }
  std::expected<std::vector<KbSessionSummary>, std::string> list_kb_sessions() const override {
    throw std::runtime_error("list broke");
  }
  std::expected<std::optional<KbSessionDetail>, std::string> read_kb_session(std::string_view) const override {
    throw std::runtime_error("session broke");
  }
  std::expected<std::optional<std::string>, std::string> read_session_markdown(std::string_view) const override {
    throw std::runtime_error("markdown broke");
  }
  std::expected<std::string, std::string> read_notebook_markdown(const std::optional<std::string>&) const override {
    throw 7;  // not even an exception
  }
  bool is_known_discipline(std::string_view) const override { return true; }
};

net::mcp::McpAnswer ask(base::Runtime& rt, KbServer& server, std::string method, Json params) {
  net::mcp::McpCall call;
  call.method = std::move(method);
  call.params = std::move(params);
  call.id = 1;
  return rt.block_on(server.call(std::move(call)));
}

struct Request {
  std::string method;
  Json params;
  std::string unfinished;  // the -32603 message when the read does not finish
  std::string job;         // the job's name in the warning
};

const std::vector<Request>& requests() {
  static const std::vector<Request> table = {
      {"resources/list", Json::object(), "listing did not finish", "resource list"},
      {"resources/read", Json{{"uri", "corvanel://session/s1"}}, "read did not finish", "resource read"},
      {"resources/read", Json{{"uri", "corvanel://notebook"}}, "read did not finish", "resource read"},
      {"tools/call", Json{{"name", "search_knowledge"}, {"arguments", {{"query", "cell"}}}}, "the tool did not finish",
       "tool call"},
  };
  return table;
}

TEST(KbHandler, EachRequestLogsItsKindAndSizesOnly) {
  base::Runtime rt{2};
  auto knowledge = std::make_shared<testing::ScriptedKnowledge>();
  knowledge->session_markdown["s1"] = "# Session 1";
  KbServer server(knowledge, base::Semaphore(kKbJobPermits));
  corvanel::testing::LogCapture log;
  ASSERT_TRUE(ask(rt, server, "resources/list", Json::object()));
  ASSERT_TRUE(ask(rt, server, "resources/read", {{"uri", "corvanel://session/s1"}}));
  ASSERT_TRUE(ask(rt, server, "resources/read", {{"uri", "corvanel://notebook"}}));
  const std::string secret_query = "my private question";
  ASSERT_TRUE(ask(rt, server, "tools/call",
                  {{"name", "search_knowledge"}, {"arguments", {{"query", secret_query}, {"limit", 5}}}}));
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("corvanel::kb_mcp info knowledge-base resource list resource=list\n"));
  EXPECT_THAT(text, HasSubstr("corvanel::kb_mcp info knowledge-base resource read resource=session uri_len=21\n"));
  EXPECT_THAT(text, HasSubstr("corvanel::kb_mcp info knowledge-base resource read resource=notebook uri_len=19\n"));
  EXPECT_THAT(text, HasSubstr("corvanel::kb_mcp info knowledge-base tool call tool=search_knowledge args=limit:1,query:19\n"));
  EXPECT_THAT(text, Not(HasSubstr(secret_query)));
  EXPECT_THAT(text, Not(HasSubstr("warn")));
}

TEST(KbHandler, AReadThatThrowsAnswersThatItDidNotFinish) {
  base::Runtime rt{2};
  KbServer server(std::make_shared<ThrowingKnowledge>(), base::Semaphore(kKbJobPermits));
  for (const Request& r : requests()) {
    SCOPED_TRACE(r.method + " " + r.params.dump());
    corvanel::testing::LogCapture log;
    auto answer = ask(rt, server, r.method, r.params);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, -32603);
    EXPECT_EQ(answer.error().message, r.unfinished);
    const bool notebook = r.params.value("uri", "") == "corvanel://notebook";
    const std::string thrown = notebook ? "unknown exception"
                               : r.method == "resources/list" ? "list broke"
                               : r.method == "tools/call"     ? "map broke"
                                                              : "markdown broke";
    EXPECT_THAT(log.text(), HasSubstr("corvanel::kb_mcp warning knowledge-base job failed job=\"" + r.job + "\" error=\"" + thrown + "\"\n"));
  }
  // The permits the failed jobs held came back: a good read still runs.
  EXPECT_EQ(ask(rt, server, "resources/templates/list", Json::object())->at("resourceTemplates").size(), 1u);
}

TEST(KbHandler, ClosedJobPermitsAnswerThatTheReadDidNotFinish) {
  base::Runtime rt{2};
  auto knowledge = std::make_shared<testing::ScriptedKnowledge>();
  base::Semaphore permits(kKbJobPermits);
  KbServer server(knowledge, permits);
  permits.close();  // as the server's stop does
  for (const Request& r : requests()) {
    SCOPED_TRACE(r.method + " " + r.params.dump());
    auto answer = ask(rt, server, r.method, r.params);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, -32603);
    EXPECT_EQ(answer.error().message, r.unfinished);
  }
  EXPECT_TRUE(knowledge->asked().empty());  // no read ran
}

}  // namespace
}  // namespace corvanel::kb
