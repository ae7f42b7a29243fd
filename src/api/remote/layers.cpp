#include "api/remote/layers.h"

#include "api/remote/cors.h"
#include "api/remote/remote_state.h"

#include <utility>

namespace corvanel::api::remote {

namespace {

bool is_event_stream_type(std::optional<std::string_view> type) {
  if (!type) return false;
  for (char c : *type) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte > 0x7e) && byte != '\t') return false;
  }
  return type->starts_with("text/event-stream");
}

}  // namespace

net::Response reply_response(const Reply& reply) {
  net::Response response(static_cast<int>(reply.status));
  for (const auto& [name, value] : reply.headers) response.headers.set(name, value);
  response.body = reply.body;
  return response;
}

namespace {

boost::asio::awaitable<net::Response> ready(net::Response response) { co_return response; }

boost::asio::awaitable<net::Response> decorate_for_origin(const net::Handler& inner, net::Request& request,
                                                          std::string origin) {
  net::Response response = co_await inner(request);
  for (auto& edit : cors_response_headers(origin)) {
    if (edit.append) {
      response.headers.add(std::move(edit.name), std::move(edit.value));
    } else {
      response.headers.set(std::move(edit.name), std::move(edit.value));
    }
  }
  co_return response;
}

boost::asio::awaitable<net::Response> admitted(const net::Handler& inner, net::Request& request,
                                               std::optional<base::CancelSignal> stream_signal) {
  net::Response response = co_await inner(request);
  if (stream_signal) response = wrap_event_stream_body(std::move(response), std::move(*stream_signal));
  co_return response;
}

}  // namespace

// The layers are plain functions that hand on the inner handler's own awaitable when they
// add nothing to its response (most requests): a coroutine frame per layer and request cost
// more than the decision itself. The inner handler lives in the layer's closure, which the
// built router holds for as long as requests run.
net::Layer cors_layer() {
  return [](net::Handler inner) -> net::Handler {
    return [inner = std::move(inner)](net::Request& request) -> boost::asio::awaitable<net::Response> {
      CorsDecision decision = cors_decide({request.method, request.headers.get("Origin"), request.headers.get("Host"),
                                           request.headers.contains("Access-Control-Request-Method")});
      switch (decision.kind) {
        case CorsDecision::Kind::answer: return ready(reply_response(*decision.reply));
        case CorsDecision::Kind::decorate: return decorate_for_origin(inner, request, std::move(decision.origin));
        case CorsDecision::Kind::pass: break;
      }
      return inner(request);
    };
  };
}

net::Layer remote_auth(std::string launch_token, std::shared_ptr<RemoteState> remote,
                       std::function<AuthClock::time_point()> now) {
  return [launch_token = std::move(launch_token), remote = std::move(remote),
          now = std::move(now)](net::Handler inner) -> net::Handler {
    return [inner = std::move(inner), launch_token, remote,
            now](net::Request& request) -> boost::asio::awaitable<net::Response> {
      std::optional<boost::asio::ip::address> peer;
      if (request.peer) peer = request.peer->address();
      AuthDecision decision = authenticate_request({request.path, request.headers.get("Authorization"), peer},
                                                   {launch_token, *remote->devices, remote->failures}, now());
      switch (decision.kind) {
        case AuthDecision::Kind::refuse: return ready(reply_response(*decision.reply));
        case AuthDecision::Kind::pass: return inner(request);
        case AuthDecision::Kind::admit: break;
      }
      request.caller = *decision.caller;
      if (!decision.stream_signal) return inner(request);
      return admitted(inner, request, std::move(decision.stream_signal));
    };
  };
}

std::optional<Caller> request_caller(const net::Request& request) {
  if (const auto* caller = std::any_cast<Caller>(&request.caller)) return *caller;
  return std::nullopt;
}

net::Response wrap_event_stream_body(net::Response response, base::CancelSignal signal) {
  if (is_event_stream_type(response.headers.get("Content-Type"))) response.end_stream_on(std::move(signal));
  return response;
}

net::Layer end_streams_on_remote_stop(base::CancelSignal stop_signal) {
  return [stop_signal = std::move(stop_signal)](net::Handler inner) -> net::Handler {
    return [inner = std::move(inner), stop_signal](net::Request& request) -> boost::asio::awaitable<net::Response> {
      base::CancelSignal signal = stop_signal;
      co_return wrap_event_stream_body(co_await inner(request), std::move(signal));
    };
  };
}

}  // namespace corvanel::api::remote
