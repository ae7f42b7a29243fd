#include "api/router.h"

#include "base/async/runtime.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

namespace corvanel::api {
namespace {

const std::vector<std::string_view> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};

// A concrete path for a pattern: every {param} becomes "p1".
std::string concrete(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      out += "p1";
      i = pattern.find('}', i);
    } else {
      out += pattern[i];
    }
  }
  return out;
}

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "ui");
    std::ofstream(dir / "ui" / "index.html") << "<html>index</html>";
    CoreConfig config = core_config(dir / "data");
    config.ui_dist = dir / "ui";
    state = new_app_state(std::move(config), std::string(64, 'f'));
    app = build_router(state);
  }

  // With the launch token, as the local page calls.
  net::Response call(std::string method, std::string target, std::string body = {}) {
    net::Headers headers;
    headers.set("Authorization", "Bearer " + std::string(64, 'f'));
    auto request = net::Request::make(std::move(method), std::move(target), std::move(headers), std::move(body));
    return runtime.block_on(app(request));
  }

  static Json json_body(const net::Response& response) { return Json::parse(response.body_text()); }

  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

TEST_F(Router, TableHasTheFiftySevenRoutesOnce) {
  const auto& routes = api_routes();
  ASSERT_EQ(routes.size(), 57u);
  std::set<std::string_view> patterns;
  std::size_t methods = 0;
  for (const auto& route : routes) {
    EXPECT_TRUE(patterns.insert(route.pattern).second) << route.pattern;
    EXPECT_TRUE(route.pattern.starts_with("/api/")) << route.pattern;
    methods += route.methods.size();
  }
  EXPECT_EQ(methods, 73u);
  EXPECT_EQ(routes.front().pattern, "/api/chats");
  EXPECT_EQ(routes.back().pattern, "/api/remote/server");
}

TEST_F(Router, EveryRegisteredMethodReachesItsHandler) {
  for (const auto& route : api_routes()) {
    for (const auto& method : route.methods) {
      if (route.pattern == "/api/events") continue;  // a stream; tested over a socket
      if (route.pattern.starts_with("/api/remote/")) continue;  // built; tested with remote access
      if (route.pattern.starts_with("/api/settings")) continue;  // built; tested with the settings routes
      if (route.pattern == "/api/custom-provider") continue;  // built; tested with the endpoint routes
      const net::Response response = call(std::string(method.method), concrete(route.pattern));
      EXPECT_EQ(response.status, 501) << method.method << " " << route.pattern;
      EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
      EXPECT_EQ(response.body_text(), R"({"error":"not implemented yet","code":"not_implemented"})");
    }
  }
  const net::Response events = call("GET", "/api/events");
  EXPECT_EQ(events.status, 200);
  EXPECT_TRUE(events.is_event_stream());
}

TEST_F(Router, HeadRunsTheGetHandler) {
  for (const auto& route : api_routes()) {
    const bool has_get = std::ranges::any_of(route.methods, [](const auto& m) { return m.method == "GET"; });
    const net::Response response = call("HEAD", concrete(route.pattern));
    if (route.pattern.starts_with("/api/remote/")) continue;
    if (route.pattern.starts_with("/api/settings")) continue;
    if (route.pattern == "/api/custom-provider") continue;
    if (has_get) {
      EXPECT_EQ(response.status, route.pattern == "/api/events" ? 200 : 501) << route.pattern;
    } else {
      EXPECT_EQ(response.status, 405) << route.pattern;
    }
  }
}

TEST_F(Router, UnregisteredMethodIs405WithAllow) {
  for (const auto& route : api_routes()) {
    std::string allow;
    for (const auto& m : route.methods) {
      if (!allow.empty()) allow += ',';
      allow += m.method;
      if (m.method == "GET") allow += ",HEAD";
    }
    for (std::string_view method : kMethods) {
      if (std::ranges::any_of(route.methods, [&](const auto& m) { return m.method == method; })) continue;
      const net::Response response = call(std::string(method), concrete(route.pattern));
      EXPECT_EQ(response.status, 405) << method << " " << route.pattern;
      EXPECT_EQ(response.headers.get("Allow"), allow) << method << " " << route.pattern;
    }
  }
  EXPECT_EQ(call("DELETE", "/api/subjects").headers.get("Allow"), "GET,HEAD");
}

TEST_F(Router, UnmatchedApiPathsAnswer404Json) {
  for (std::string_view target : {"/api", "/api/", "/api/chats/", "/api/nope", "/api/chats/p1/nope",
                                  "/api/events/", "/api/remote/devices/a/b"}) {
    for (std::string method : {"GET", "POST", "DELETE"}) {
      const net::Response response = call(method, std::string(target));
      EXPECT_EQ(response.status, 404) << method << " " << target;
      EXPECT_EQ(response.headers.get("Content-Type"), "application/json") << target;
      const Json body = json_body(response);
      EXPECT_EQ(body["code"], "not_found") << target;
      EXPECT_TRUE(body["error"].is_string());
    }
  }
}

TEST_F(Router, OtherUnmatchedPathsServeTheUserInterface) {
  for (std::string_view target : {"/", "/index.html", "/apiary", "/sessions/abc", "/api-docs"}) {
    for (std::string method : {"GET", "POST"}) {
      const net::Response response = call(method, std::string(target));
      EXPECT_EQ(response.status, 200) << method << " " << target;
      EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8") << target;
    }
  }
}

TEST_F(Router, BodyLimits) {
  const std::string message = "Failed to buffer the request body: length limit exceeded";
  const std::string over_default(2'097'153, 'x');
  for (std::string_view target : {"/api/chats/p1/settings", "/api/chats", "/api/chat", "/api/chats/p1/attachments/from-paths"}) {
    const std::string method = target == "/api/chats/p1/settings" ? "PUT" : "POST";
    const net::Response response = call(method, std::string(target), over_default);
    EXPECT_EQ(response.status, 413) << target;
    EXPECT_EQ(response.body_text(), message) << target;
  }
  EXPECT_EQ(call("PUT", "/api/chats/p1/settings", std::string(2'097'152, 'x')).status, 501);
  // The two upload routes carry their own limits.
  EXPECT_EQ(call("POST", "/api/chats/p1/attachments", over_default).status, 501);
  EXPECT_EQ(call("POST", "/api/graph/import", std::string(67'108'864, 'x')).status, 501);
  EXPECT_EQ(call("POST", "/api/graph/import", std::string(67'108'865, 'x')).status, 413);
  const auto& routes = api_routes();
  auto limit_of = [&](std::string_view pattern) {
    return std::ranges::find(routes, pattern, &RouteSpec::pattern)->body_limit;
  };
  EXPECT_EQ(limit_of("/api/chats/{id}/attachments"), 2'147'483'647u);
  EXPECT_EQ(limit_of("/api/graph/import"), 67'108'864u);
}

TEST_F(Router, LayersRunOriginPolicyThenAuthenticationThenRoutes) {
  std::mutex mutex;
  std::vector<std::string> seen;
  auto recording = [&](std::string name, bool answer_here) -> net::Layer {
    return [&, name, answer_here](net::Handler inner) -> net::Handler {
      return [&, name, answer_here, inner](net::Request& request) -> boost::asio::awaitable<net::Response> {
        {
          std::lock_guard guard(mutex);
          seen.push_back(name);
        }
        if (answer_here && request.method == "OPTIONS") co_return net::Response(204);
        co_return co_await inner(request);
      };
    };
  };
  net::Handler layered = build_router(state, {recording("origin", true), recording("auth", false)});
  auto run = [&](std::string method, std::string target) {
    seen.clear();
    auto request = net::Request::make(std::move(method), std::move(target));
    return runtime.block_on(layered(request)).status;
  };
  EXPECT_EQ(run("GET", "/api/chats"), 501);
  EXPECT_EQ(seen, (std::vector<std::string>{"origin", "auth"}));
  EXPECT_EQ(run("GET", "/index.html"), 200);  // the fallback is behind both layers too
  EXPECT_EQ(seen, (std::vector<std::string>{"origin", "auth"}));
  EXPECT_EQ(run("OPTIONS", "/api/chats"), 204);  // a preflight never reaches authentication
  EXPECT_EQ(seen, (std::vector<std::string>{"origin"}));
}

}  // namespace
}  // namespace corvanel::api
