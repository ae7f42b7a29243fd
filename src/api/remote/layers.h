#pragma once
// The remote-access rules as layers of the API router, outermost first:
//   end_streams_on_remote_stop  only on the remote listener's router: its event streams end
//                               when the listener stops;
//   cors_layer                  the origin policy;
//   remote_auth                 the launch or device token; marks the request with its Caller.
// A device's event streams also end when the device is revoked (wrap_event_stream_body with
// the device's signal).
#include "api/remote/auth.h"
#include "api/remote/remote_state.h"
#include "api/remote/reply.h"
#include "base/async/cancel.h"
#include "net/http.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvanel::api::remote {

// A layer's decided reply as the HTTP layer's response.
net::Response reply_response(const Reply& reply);

net::Layer cors_layer();

net::Layer remote_auth(std::string launch_token, std::shared_ptr<RemoteState> remote,
                       std::function<AuthClock::time_point()> now = &AuthClock::now);

// Who is calling, as the authentication layer marked it; nothing for a request that passed
// without a token.
std::optional<Caller> request_caller(const net::Request& request);

// Ties an event-stream response (Content-Type beginning "text/event-stream") to `signal`:
// the stream ends, after the events already sent, once the signal fires. Other responses
// pass unchanged.
net::Response wrap_event_stream_body(net::Response response, base::CancelSignal signal);

net::Layer end_streams_on_remote_stop(base::CancelSignal stop_signal);

}  // namespace corvanel::api::remote
