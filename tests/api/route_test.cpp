#include "api/route.h"

#include "base/async/runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;

class ApiRoute : public ::testing::Test {
 protected:
  net::Response call(const net::Handler& handler) {
    auto request = net::Request::make("GET", "/api/thing");
    return runtime.block_on(handler(request));
  }

  base::Runtime runtime{2};
};

TEST_F(ApiRoute, SuccessAndApiErrorAnswerAsGiven) {
  auto ok = api_route([](net::Request&) -> asio::awaitable<RouteResult> { co_return net::Response::json(200, Json{{"a", 1}}); });
  auto refused = api_route([](net::Request&) -> asio::awaitable<RouteResult> {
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
  auto crashing = api_route([](net::Request&) -> asio::awaitable<RouteResult> {
    auto work = []() -> int { throw std::runtime_error("disk on fire at /secret/path"); };
    int value = co_await base::run_blocking(work);
    co_return net::Response::json(200, Json(value));
  });
  auto response = call(crashing);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(response.body_text(), R"({"error":"internal server error","code":"internal_error"})");
}

}  // namespace
}  // namespace corvanel::api
