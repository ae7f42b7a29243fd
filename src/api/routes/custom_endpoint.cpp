/*
 * Reads, saves, changes and deletes the custom model endpoint's settings, and can ask such an
 * endpoint which models it lists. Saving passes probe_with_defaults to the app step, which leads
 * to probe_custom_models: it requests the list, keeps at most a capped number of bytes, closes a
 * cut list with close_cut_json and counts the distinct ids. Probe failures are plain strings;
 * route failures are API errors. The entity tag sent with a view is what a client can hand back in
 * If-Match on a save.
 */
#include "api/routes/custom_endpoint.h"

#include "api/route.h"
#include "api/remote/auth.h"
#include "app/settings/custom_endpoint.h"
#include "base/json_read.h"
#include "net/client.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <any>
#include <cctype>
#include <unordered_set>

namespace corvanel::api {

namespace asio = boost::asio;

// Shortens JSON that was cut off to its last whole value and closes what is still open.
// {"data":[{"id":"a"},{"id":"b gives {"data":[{"id":"a"},{}]}: an object counts as whole once
// opened, while its unfinished id is dropped. This is no validator; text that is malformed before
// the cut can come through and is left to the parser. Nothing comes back when no opening bracket
// was reached.
std::optional<std::string> close_cut_json(std::string_view text) {
  struct Open {
    char closer;
    bool expects_key;  // an object before its next member's name
  };
  std::vector<Open> open;
  // A result is the text up to here plus closers, so both change together in whole_here. Zero
  // means no container was opened yet, since the first bracket sets it to at least 1.
  std::size_t whole_up_to = 0;
  std::string closers;  // those that close the text up to `whole_up_to`
  auto whole_here = [&](std::size_t end) {
    whole_up_to = end;
    // Rebuilt innermost first: open runs from the outermost container inwards, so it is read
    // backwards.
    closers.clear();
    for (auto it = open.rbegin(); it != open.rend(); ++it) closers += it->closer;
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // The colon can be skipped like white space because expects_key already tells a name from a
    // value.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':') {
      ++i;
    } else if (c == ',') {
      if (open.empty()) break;
      // whole_here is not called for a comma, so "[1," closes as "[1]" with no comma left hanging.
      if (open.back().closer == '}') open.back().expects_key = true;
      ++i;
    } else if (c == '{' || c == '[') {
      if (open.size() == base::kJsonMaxDepth) break;
      if (!open.empty() && open.back().expects_key) break;  // a container for a name: no JSON
      open.push_back({c == '{' ? '}' : ']', c == '{'});
      whole_here(++i);
    } else if (c == '}' || c == ']') {
      if (open.empty() || open.back().closer != c) break;
      open.pop_back();
      // closers still holds this container's bracket from the last whole_here, so "[1]" comes back
      // complete and whatever follows it is dropped.
      if (open.empty()) break;  // the whole value after all
      whole_here(++i);
    } else {
      if (open.empty()) break;
      std::size_t end = i + 1;
      // A backslash is stepped over together with the character after it, so an escaped quote does
      // not end the text; that step may pass the end, hence the >= test.
      if (c == '"') {
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        if (end >= text.size()) break;  // cut inside the text
        ++end;
      } else {
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '.' ||
                                     text[end] == '+' || text[end] == '-')) {
          ++end;
        }
        // A number that touches the end may have lost digits: "[1,23" becomes "[1]", not "[1,23]".
        if (end == text.size()) break;  // cut inside the number or literal
      }
      i = end;
      if (open.back().expects_key) {
        open.back().expects_key = false;  // its value follows
      } else {
        whole_here(i);
      }
    }
  }
  if (whole_up_to == 0) return std::nullopt;
  return std::string(text.substr(0, whole_up_to)) + closers;
}

namespace {

// The body up to `cap` bytes, and whether it went on past them.
struct ModelListBody {
  std::string text;
  bool cut = false;
};

asio::awaitable<std::expected<ModelListBody, net::ClientError>> read_model_list_body(net::ClientBody& body,
                                                                                      std::size_t cap) {
  ModelListBody read;
  while (true) {
    auto piece = co_await body.read_some();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return read;
    // text never exceeds cap, so the subtraction cannot wrap. With a cap of 10 and 7 bytes held, a
    // piece of 5 adds 3 and sets cut; a piece of 3 just fits and leaves it unset.
    if ((*piece)->size() > cap - read.text.size()) {
      read.text.append(**piece, 0, cap - read.text.size());
      read.cut = true;  // the rest is never read; dropping the body closes the connection
      co_return read;
    }
    read.text += **piece;
  }
}

}  // namespace

asio::awaitable<std::expected<app::ModelListing, std::string>> probe_custom_models(std::string base_url,
                                                                                  std::optional<std::string> key,
                                                                                  ModelProbeLimits limits) {
  using Result = std::expected<app::ModelListing, std::string>;
  net::ClientOptions options;
  options.user_agent = "corvanel/0.1.0";
  options.connect_timeout = limits.connect_timeout;
  options.total_timeout = limits.total_timeout;
  options.redirects = net::RedirectPolicy{};  // no hop followed
  auto client = net::HttpClient::create(co_await asio::this_coro::executor, std::move(options));
  if (!client) co_return Result(std::unexpect, "HTTP client setup failed: " + client.error().text());

  net::ClientHeaders headers;
  if (key) headers.add("Authorization", "Bearer " + *key);
  // The path is appended as is, so base_url is expected without a trailing slash.
  net::ClientRequest request("GET", base_url + "/models", std::move(headers));
  auto response = co_await client->send(std::move(request));
  if (!response) co_return Result(std::unexpect, "the endpoint probe failed: " + response.error().text());
  const int status = response->status;
  if (status == 401 || status == 403) {
    co_return Result(std::unexpect, "the endpoint rejected the credential (HTTP " + std::to_string(status) + ")");
  }
  // Since redirects are not followed, a 302 ends here as a failure too.
  if (status < 200 || status > 299) {
    co_return Result(std::unexpect, "the model-listing probe failed: HTTP " + std::to_string(status));
  }
  auto body = co_await read_model_list_body(response->body, limits.max_body_bytes);
  if (!body) co_return Result(std::unexpect, "the model list did not parse: " + body.error().text());
  if (body->cut) {
    // A list longer than the cap: what its first bytes list, up to the last whole value.
    auto closed = close_cut_json(body->text);
    if (!closed) co_return Result(std::unexpect, "the model list did not parse: it is no JSON list within its first " +
                                                     std::to_string(limits.max_body_bytes) + " bytes");
    body->text = std::move(*closed);
  }
  // Read where it was parsed: a list of hundreds of thousands of ids is counted, not built.
  auto parsed = base::JsonDocument::parse(body->text);
  if (!parsed) co_return Result(std::unexpect, "the model list did not parse: " + parsed.error().message);
  app::ModelListing listing;
  const base::JsonNode root = parsed->root();
  // A root that is no object, or one without a data array, gives an empty listing and not an
  // error.
  if (root.kind() == base::JsonNode::Kind::object) {
    std::unordered_set<std::string_view> seen;  // views into the document, which outlives the set
    for (const auto& [name, data] : root.members()) {
      if (name != "data" || data.kind() != base::JsonNode::Kind::array) continue;
      for (const base::JsonNode element : data.elements()) {
        if (element.kind() != base::JsonNode::Kind::object) continue;
        for (const auto& [field, id] : element.members()) {
          if (field != "id" || id.kind() != base::JsonNode::Kind::string) continue;
          const std::string_view text = id.get_string();
          // Over-long ids are dropped before they enter seen, and insert reports a repeat, so
          // neither is counted.
          if (text.size() > engine::kMaxCustomModelIdBytes || !seen.insert(text).second) continue;
          // ids stops growing at max_ids while listed goes on: with max_ids 2, the ids a, b, b, c
          // give a and b in ids and 3 in listed.
          if (listing.ids.size() < limits.max_ids) listing.ids.emplace_back(text);
          ++listing.listed;
        }
      }
    }
  }
  // The unread rest lists at least one more: the list shows as cut however few ids were read.
  if (body->cut) ++listing.listed;
  co_return listing;
}

namespace {

bool is_local_request(const net::Request& request) {
  return remote::is_local_caller(request.caller.has_value()
                                     ? std::optional<remote::Caller>(*std::any_cast<remote::Caller>(&request.caller))
                                     : std::nullopt);
}

// The If-Match header, emptied when it holds anything but visible ASCII and tabs.
std::string if_match_of(const net::Request& request) {
  std::string if_match(request.headers.get("If-Match").value_or(""));
  // The unsigned parameter makes bytes from 0x80 up compare as large values, so the upper bound
  // catches them.
  if (std::ranges::any_of(if_match, [](unsigned char c) { return c != '\t' && (c < 0x20 || c > 0x7E); })) {
    if_match.clear();
  }
  return if_match;
}

RouteResult view_response(const app::CustomEndpointView& endpoint) {
  auto response = net::Response::json(200, endpoint.view);
  response.headers.set("ETag", endpoint.etag);
  return response;
}

// Gives the probe the two-argument shape that save_custom_endpoint is handed, leaving the limits
// at their defaults.
asio::awaitable<std::expected<app::ModelListing, std::string>> probe_with_defaults(std::string base_url,
                                                                                  std::optional<std::string> key) {
  auto probe = probe_custom_models(std::move(base_url), std::move(key));  // named: see g++ 12's co_await temporaries
  co_return co_await std::move(probe);
}

}  // namespace

net::Handler get_custom_provider_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto reading = app::read_custom_endpoint(services_handle(state));  // named: see g++ 12's co_await temporaries
    auto endpoint = co_await std::move(reading);
    if (!endpoint) co_return std::unexpected(to_api_error(endpoint.error()));
    co_return view_response(*endpoint);
  });
}

net::Handler post_custom_provider_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    // The save receives the client's tag, whether the caller is local, and the probe as a function
    // to call; this route does not probe by itself.
    auto saving = app::save_custom_endpoint(services_handle(state), std::move(*body), if_match_of(request),
                                            is_local_request(request), &probe_with_defaults);
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(to_api_error(saved.error()));
    co_return view_response(*saved);
  });
}

net::Handler patch_custom_provider_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    auto patching = app::patch_custom_endpoint(services_handle(state), std::move(*body));
    auto patched = co_await std::move(patching);
    if (!patched) co_return std::unexpected(to_api_error(patched.error()));
    // Unlike the read and the save, a patch answers without an ETag.
    co_return net::Response::json(200, *patched);
  });
}

net::Handler delete_custom_provider_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto deleting = app::delete_custom_endpoint(services_handle(state));
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return std::unexpected(to_api_error(deleted.error()));
    co_return net::Response::json(200, Json{{"ok", true}});
  });
}

}  // namespace corvanel::api
