#include "net/router.h"

#include "base/unicode.h"
#include "net/http_text.h"

#include <array>

namespace corvanel::net {

namespace {

// The segments of a path after its leading '/': "/a/b/" gives "a", "b", "".
std::vector<std::string_view> split_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// A request path's segments without an allocation: at most kMaxSegments of them, `overflow`
// when there are more (no route has that many, so none matches) or when the path does not
// begin with '/'.
constexpr std::size_t kMaxSegments = 32;
struct PathSegments {
  std::array<std::string_view, kMaxSegments> items;
  std::size_t count = 0;
  bool overflow = false;

  explicit PathSegments(std::string_view path) {
    // Only an origin-form path names a route: the layers in front judge a path by its
    // leading "/api", so "api/chats" must not reach the handler of "/api/chats".
    if (path.empty() || path.front() != '/') {
      overflow = true;
      return;
    }
    path.remove_prefix(1);
    for (;;) {
      if (count == kMaxSegments) {
        overflow = true;
        return;
      }
      auto slash = path.find('/');
      items[count++] = path.substr(0, slash);
      if (slash == std::string_view::npos) return;
      path.remove_prefix(slash + 1);
    }
  }
  std::span<const std::string_view> view() const { return {items.data(), count}; }
};

asio::awaitable<Response> ready(Response response) { co_return response; }

}  // namespace

struct Router::Table {
  std::deque<Route> routes;
  // The routes of each segment count, in registration order: a path is matched only against
  // the patterns of its own length.
  std::vector<std::vector<const Route*>> by_length;
  Handler fallback;
};

Router::Route::Route(std::string pattern) : pattern_(std::move(pattern)) {
  for (auto segment : split_path(pattern_)) {
    bool param = segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
    segments_.push_back({std::string(param ? segment.substr(1, segment.size() - 2) : segment), param});
  }
}

Router::Route& Router::Route::on(std::string method, Handler handler) {
  for (auto& [m, h] : methods_) {
    if (m == method) {
      h = std::move(handler);
      return *this;
    }
  }
  methods_.emplace_back(std::move(method), std::move(handler));
  return *this;
}

Router::Route& Router::Route::body_limit(std::uint64_t bytes) {
  body_limit_ = bytes;
  return *this;
}

bool Router::Route::matches(std::span<const std::string_view> path) const {
  if (segments_.size() != path.size()) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (segments_[i].param ? path[i].empty() : segments_[i].text != path[i]) return false;
  }
  return true;
}

// Decided at the first segment where one has a literal and the other a parameter.
bool Router::Route::more_literal_than(const Route& other) const {
  for (std::size_t i = 0; i < segments_.size(); ++i)
    if (segments_[i].param != other.segments_[i].param) return !segments_[i].param;
  return false;
}

const Handler* Router::Route::handler_for(std::string_view method) const {
  for (const auto& [m, h] : methods_)
    if (m == method) return &h;
  return nullptr;
}

std::string Router::Route::allow() const {
  bool has_head = handler_for("HEAD") != nullptr;
  std::string allow;
  for (const auto& [m, h] : methods_) {
    if (!allow.empty()) allow += ',';
    allow += m;
    if (m == "GET" && !has_head) allow += ",HEAD";
  }
  return allow;
}

Router::Route& Router::route(std::string_view pattern) {
  for (auto& r : routes_)
    if (r.pattern_ == pattern) return r;
  return routes_.emplace_back(std::string(pattern));
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::layer(Layer layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

asio::awaitable<Response> Router::dispatch(const Table& table, Request& req) {
  const PathSegments segments(req.path);
  const auto path = segments.view();
  const Route* route = nullptr;
  if (!segments.overflow && path.size() < table.by_length.size()) {
    for (const Route* candidate : table.by_length[path.size()]) {
      if (candidate->matches(path) && (!route || candidate->more_literal_than(*route))) route = candidate;
    }
  }
  if (!route) {
    if (table.fallback) return table.fallback(req);
    return ready(Response(404));
  }
  const Handler* handler = route->handler_for(req.method);
  if (!handler && req.method == "HEAD") handler = route->handler_for("GET");
  if (!handler) {
    Response res(405);
    res.headers.set("Allow", route->allow());
    return ready(std::move(res));
  }
  req.params.clear();
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto& segment = route->segments_[i];
    if (!segment.param) continue;
    std::string value = percent_decode(path[i]);
    if (!base::is_valid_utf8(value))
      return ready(Response::text(400, "Invalid URL: Invalid UTF-8 in `" + segment.text + "`"));
    req.params.emplace_back(segment.text, std::move(value));
  }
  req.set_body_limit(route->body_limit_);
  return (*handler)(req);
}

Handler Router::build() && {
  auto table = std::make_shared<Table>();
  table->routes = std::move(routes_);
  for (const auto& route : table->routes) {
    const auto length = route.segments_.size();
    if (table->by_length.size() <= length) table->by_length.resize(length + 1);
    table->by_length[length].push_back(&route);
  }
  table->fallback = std::move(fallback_);
  Handler handler = [table = std::shared_ptr<const Table>(std::move(table))](Request& req) {
    return dispatch(*table, req);
  };
  for (auto& layer : layers_) handler = layer(std::move(handler));
  return handler;
}

}  // namespace corvanel::net
