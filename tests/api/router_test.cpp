#include "api/router.h"

#include "base/async/runtime.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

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
  net::Response call(std::string method, std::string target, std::string body = {},
                     std::string content_type = "application/json") {
    net::Headers headers;
    headers.set("Authorization", "Bearer " + std::string(64, 'f'));
    // The JSON routes check the type before they read the body.
    if (!body.empty()) headers.set("Content-Type", std::move(content_type));
    auto request = net::Request::make(std::move(method), std::move(target), std::move(headers), std::move(body));
    return runtime.block_on(app(request));
  }

  static Json json_body(const net::Response& response) { return Json::parse(response.body_text()); }

  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

// The table's paths in order, each with its methods in registration order.
std::vector<std::pair<std::string_view, std::vector<std::string_view>>> paths_with_methods() {
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> paths;
  for (const auto& row : api_routes()) {
    auto it = std::ranges::find(paths, row.pattern, [](const auto& path) { return path.first; });
    if (it == paths.end()) {
      paths.emplace_back(row.pattern, std::vector<std::string_view>{});
      it = std::prev(paths.end());
    }
    it->second.push_back(row.method);
  }
  return paths;
}

TEST_F(Router, TableHasEachRouteOnceAndEachPathsRowsTogether) {
  const auto routes = api_routes();
  ASSERT_FALSE(routes.empty());
  std::set<std::pair<std::string_view, std::string_view>> rows;
  for (const auto& route : routes) {
    EXPECT_TRUE(rows.insert({route.pattern, route.method}).second) << route.method << " " << route.pattern;
    EXPECT_TRUE(route.pattern.starts_with("/api/")) << route.pattern;
    EXPECT_TRUE(std::ranges::find(kMethods, route.method) != kMethods.end()) << route.method;
  }
  // A path's rows stand together, so that the table reads path by path.
  for (std::size_t i = 1; i < routes.size(); ++i) {
    if (routes[i].pattern == routes[i - 1].pattern) continue;
    EXPECT_TRUE(std::none_of(routes.begin(), routes.begin() + i, [&](const auto& r) { return r.pattern == routes[i].pattern; }))
        << routes[i].pattern;
  }
  EXPECT_EQ(routes.front().pattern, "/api/chats");
  EXPECT_EQ(routes.back().pattern, "/api/remote/server");
}

TEST_F(Router, HeadRunsTheGetHandler) {
  for (const auto& [pattern, methods] : paths_with_methods()) {
    const auto get = std::ranges::find_if(api_routes(), [&](const RouteSpec& r) {
      return r.pattern == pattern && r.method == "GET";
    });
    const net::Response response = call("HEAD", concrete(pattern));
    if (get == api_routes().end()) {
      EXPECT_EQ(response.status, 405) << pattern;
    }
  }
  // A GET answers its HEAD with the GET's status and headers.
  const net::Response events = call("GET", "/api/events");
  EXPECT_EQ(events.status, 200);
  EXPECT_TRUE(events.is_event_stream());
  EXPECT_EQ(call("HEAD", "/api/events").status, 200);
}

TEST_F(Router, UnregisteredMethodIs405WithAllow) {
  for (const auto& [pattern, methods] : paths_with_methods()) {
    std::string allow;
    for (std::string_view m : methods) {
      if (!allow.empty()) allow += ',';
      allow += m;
      if (m == "GET") allow += ",HEAD";
    }
    for (std::string_view method : kMethods) {
      if (std::ranges::find(methods, method) != methods.end()) continue;
      const net::Response response = call(std::string(method), concrete(pattern));
      EXPECT_EQ(response.status, 405) << method << " " << pattern;
      EXPECT_EQ(response.headers.get("Allow"), allow) << method << " " << pattern;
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
  for (std::string_view target : {"/api/chats/p1/settings", "/api/chats/p1/annotations", "/api/chat", "/api/chats/p1/attachments/from-paths"}) {
    const std::string method = target == "/api/chats/p1/settings" ? "PUT" : "POST";
    const net::Response response = call(method, std::string(target), over_default);
    EXPECT_EQ(response.status, 413) << target;
    EXPECT_EQ(response.body_text(), message) << target;
  }
  // A body at the limit is read whole: the route then judges it (here: not JSON).
  EXPECT_EQ(call("PUT", "/api/chats/p1/settings", std::string(2'097'152, 'x')).status, 400);
  // The two upload routes carry their own limits: the attachment upload answers for itself
  // (here: there is no session p1) where another route's limit would have refused the body.
  EXPECT_EQ(call("POST", "/api/chats/p1/attachments", over_default, "multipart/form-data; boundary=XyZ").status, 404);
  // The import reads its form under its limit: a body at the limit is read to its end (where
  // the form turns out to have no closing boundary), one byte more is refused while reading.
  EXPECT_EQ(call("POST", "/api/graph/import", std::string(67'108'864, 'x'), "multipart/form-data; boundary=XyZ").body_text(),
            R"({"error":"bad multipart body: the multipart body ended before its closing boundary"})");
  EXPECT_EQ(call("POST", "/api/graph/import", std::string(67'108'865, 'x'), "multipart/form-data; boundary=XyZ").body_text(),
            R"({"error":"bad multipart body: length limit exceeded"})");
  const auto routes = api_routes();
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
  EXPECT_EQ(run("GET", "/api/jobs"), 400);  // reached the route: no chatId
  EXPECT_EQ(seen, (std::vector<std::string>{"origin", "auth"}));
  EXPECT_EQ(run("GET", "/index.html"), 200);  // the fallback is behind both layers too
  EXPECT_EQ(seen, (std::vector<std::string>{"origin", "auth"}));
  EXPECT_EQ(run("OPTIONS", "/api/jobs"), 204);  // a preflight never reaches authentication
  EXPECT_EQ(seen, (std::vector<std::string>{"origin"}));
}

}  // namespace
}  // namespace corvanel::api
