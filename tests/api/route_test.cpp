/*
 * Wraps small coroutine handlers with api_route and runs them to completion on a real runtime,
 * without a router, comparing status, content type and exact body text. The fixture owns the
 * runtime, a temporary folder and the app state, which a test can drop to see how a wrapped
 * handler answers afterwards. A separate table at the end checks how download_disposition turns a
 * title into a header value.
 */
#include "api/route.h"

#include "api/state.h"
#include "base/async/runtime.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;

class ApiRoute : public ::testing::Test {
 protected:
  net::Response call(const net::Handler& handler) {
    // The handler takes the request by reference, so it has to live on this frame until block_on
    // has the finished response.
    auto request = net::Request::make("GET", "/api/thing");
    return runtime.block_on(handler(request));
  }

  // Members are destroyed in reverse order, so the state goes before the folder it was configured
  // with and before the runtime.
  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<AppState> state = new_app_state(core_config(dir.path()), std::string(64, 'a'));
};

TEST_F(ApiRoute, SuccessAndApiErrorAnswerAsGiven) {
  auto ok = api_route(state, [](net::Request&, std::shared_ptr<AppState>) -> asio::awaitable<RouteResult> { co_return net::Response::json(200, Json{{"a", 1}}); });
  auto refused = api_route(state, [](net::Request&, std::shared_ptr<AppState>) -> asio::awaitable<RouteResult> {
    co_return std::unexpected(api_error(ApiStatus::conflict, "device_exists", "a device named \"x\" already exists"));
  });
  EXPECT_EQ(call(ok).status, 200);
  EXPECT_EQ(call(ok).body_text(), R"({"a":1})");
  auto response = call(refused);
  EXPECT_EQ(response.status, 409);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(response.body_text(), R"({"error":"a device named \"x\" already exists","code":"device_exists"})");
}

// A blocking task that throws is rethrown into the route; the route still answers its JSON form.
TEST_F(ApiRoute, ACrashedBlockingTaskAnswersJson500) {
  auto crashing = api_route(state, [](net::Request&, std::shared_ptr<AppState>) -> asio::awaitable<RouteResult> {
    // The exception text carries a path on purpose: the fixed body expected below shows that none
    // of it reaches the client.
    auto work = []() -> int { throw std::runtime_error("disk on fire at /secret/path"); };
    int value = co_await base::run_blocking(work);
    co_return net::Response::json(200, Json(value));
  });
  auto response = call(crashing);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(response.body_text(), R"({"error":"internal server error","code":"internal_error"})");
}

// The handler holds the state weakly: once the core has let go of it, every request answers
// 503 without running the body.
TEST_F(ApiRoute, AGoneStateAnswers503WithoutRunningTheBody) {
  bool ran = false;
  auto handler = api_route(state, [&ran](net::Request&, std::shared_ptr<AppState> locked) -> asio::awaitable<RouteResult> {
    ran = true;
    co_return net::Response::json(200, Json{{"dir", locked->services.data_dir.string()}});
  });
  // Without this first successful run, a false flag after the reset would prove nothing, as the
  // body might never have been reachable.
  EXPECT_EQ(call(handler).status, 200);
  EXPECT_TRUE(ran);
  ran = false;
  state.reset();
  auto response = call(handler);
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body_text(), R"({"error":"the core is shutting down"})");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvanel::api

namespace corvanel::api {
namespace {

TEST(DownloadName, IsSafeAndBoundedWhateverTheTitle) {
  struct Case {
    std::string name;
    std::string header;
  };
  const std::string long_stem(200000, 'a');
  // The name is cut to 120 characters, extension included: ".zip" takes 4 and leaves 116 for the
  // stem. In the "-c-d.md" case the 123 characters shrink to a stem of 117, which ends in a dash;
  // that dash is dropped too, so the result has 119. Quotes and backslashes each become an
  // underscore, so they can't end the quoted value early.
  const std::vector<Case> cases = {
      {"notes.md", "attachment; filename=\"notes.md\""},
      {"a \"quoted\" \\ name.tex", "attachment; filename=\"a _quoted_ _ name.tex\""},
      // A stored title of any length gives a name clients still take, its extension kept.
      {long_stem + ".zip", "attachment; filename=\"" + std::string(116, 'a') + ".zip\""},
      {std::string(116, 'b') + "-c-d.md", "attachment; filename=\"" + std::string(116, 'b') + ".md\""},
      {std::string(300, 'x'), "attachment; filename=\"" + std::string(120, 'x') + "\""},
  };
  for (const Case& c : cases) EXPECT_EQ(download_disposition(c.name), c.header) << c.name.substr(0, 40);
}

}  // namespace
}  // namespace corvanel::api
