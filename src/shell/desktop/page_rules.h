#pragma once
// What the window lets its page do, as pure rules the GTK layer applies: which addresses the
// window may show, the drag-and-drop payloads handed to the page, and the scripts injected
// into the top frame before the page's own scripts run.
//
//   url_matches_origin("http://127.0.0.1:8123/chats?x", "http://127.0.0.1:8123")  -> true
//   url_matches_origin("about:blank", origin)                                      -> true
//   url_matches_origin("http://localhost:8123/", origin)                           -> false
#include "base/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvanel::shell::desktop {

// "http://127.0.0.1:" and the port: the in-process core's origin, which serves the page.
std::string core_origin(unsigned short port);

// True when the address's origin (scheme "://" host, and ":" port unless the scheme's
// default) is exactly `allowed_origin`, or the scheme is blob or about.
bool url_matches_origin(std::string_view address, std::string_view allowed_origin);

// The payloads of the event "corvanel://drag": {"kind":"enter","paths":[...]}, {"kind":"over"},
// {"kind":"leave"}, and for a drop `drop_payload`: every path, and those that are existing
// folders (links followed; a path that cannot be examined is no folder) in `dirs`.
Json drag_enter_payload(const std::vector<std::string>& paths);
Json drag_over_payload();
Json drag_leave_payload();
Json drop_payload(const std::vector<std::string>& paths);

// The page's hand-over: on `origin` only, window.__CORVANEL__ = `record` (compact JSON); a
// page of any other origin gets nothing.
std::string hand_over_script(std::string_view origin, const Json& record);

// The local page's hand-over: on the core's origin only, window.__CORVANEL__ =
// {"baseUrl":"","token":<launch token>}.
std::string local_init_script(std::string_view origin, std::string_view token);

// The page's way to the shell, injected into the top frame on the allowed origin only:
// window.__CORVANEL_SHELL__ with invoke(command, args) (a promise of the command's answer,
// rejected with its one sentence) and listen(event, handler) (events the shell emits); an
// allowed origin ending in ":" is a scheme ("cvverify:"), compared with the page's protocol.
// The script makes a random key at document start and registers it with the shell in its
// first message, before any subframe can exist; every call then carries it, so a subframe,
// which reaches the same message handler but not this closure, cannot pass for the page.
std::string shell_bridge_script(std::string_view allowed_origin);

// The script the shell runs to hand an event to the page's listeners.
std::string emit_event_script(std::string_view event, const Json& payload);

// The JavaScript name of the message handler the bridge posts to.
inline constexpr std::string_view kShellMessageHandler = "corvanelShell";

}  // namespace corvanel::shell::desktop
