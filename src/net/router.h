#pragma once
// Routes requests by method and path pattern to handlers, behind layers.
//
//   net::Router router;
//   router.route("/api/chats").get(list_chats).post(create_chat);
//   router.route("/api/chats/{id}/attachments").post(upload).body_limit(2'147'483'647);
//   router.fallback(serve_static_files);
//   router.layer(remote_auth).layer(cors_layer);   // the layer added last runs first
//   net::Handler app = std::move(router).build();
//
// Patterns are matched segment by segment on the raw path; `{name}` matches one non-empty
// segment and reaches the handler percent-decoded (`Request::param`). A path that differs
// from a pattern only by a trailing '/' does not match it. When several patterns match, the
// one with a literal segment where the others have a parameter wins. Dispatch:
//  - a registered method runs its handler, with the route's body limit set on the request;
//  - HEAD runs the GET handler (the server sends no body for HEAD);
//  - any other method on a known path answers 405 with `Allow` naming the path's methods;
//  - a path that matches no pattern goes to the fallback (404 when none is set);
//  - a parameter that does not decode to UTF-8 answers 400 "Invalid URL: ...".
#include "net/http.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::net {

class Router {
 public:
  // The methods of one path pattern.
  class Route {
   public:
    explicit Route(std::string pattern);

    Route& on(std::string method, Handler handler);
    Route& get(Handler handler) { return on("GET", std::move(handler)); }
    Route& post(Handler handler) { return on("POST", std::move(handler)); }
    Route& put(Handler handler) { return on("PUT", std::move(handler)); }
    Route& patch(Handler handler) { return on("PATCH", std::move(handler)); }
    Route& del(Handler handler) { return on("DELETE", std::move(handler)); }
    // The body limit of this path's requests (every method), in place of the default.
    Route& body_limit(std::uint64_t bytes);

   private:
    friend class Router;
    bool matches(std::span<const std::string_view> path) const;
    bool more_literal_than(const Route& other) const;
    const Handler* handler_for(std::string_view method) const;
    std::string allow() const;

    struct Segment {
      std::string text;
      bool param;
    };
    std::string pattern_;
    std::vector<Segment> segments_;
    std::vector<std::pair<std::string, Handler>> methods_;  // registration order
    std::uint64_t body_limit_ = kDefaultBodyLimit;
  };

  // The route of `pattern`, made on first use; registering a method again replaces it.
  Route& route(std::string_view pattern);
  Router& fallback(Handler handler);
  // Wraps the routes and the fallback; the layer added last is the outermost.
  Router& layer(Layer layer);

  // The finished handler. The router is used up.
  Handler build() &&;

 private:
  struct Table;
  // The handler's own awaitable (no frame of its own around it); the table must outlive it,
  // as the built handler that holds the table does.
  static asio::awaitable<Response> dispatch(const Table& table, Request& req);

  std::deque<Route> routes_;
  Handler fallback_;
  std::vector<Layer> layers_;
};

}  // namespace corvanel::net
