/*
 * Builds the address check, the drag payloads and the injected scripts as plain values, with no
 * state and no calls into a window. The hand-over and bridge scripts test the page's origin in
 * JavaScript when they run, so the same text does nothing in a page of another origin. The bridge
 * defines `__corvanelShellEmit`, which the text of `emit_event_script` calls later, so an event
 * reaches listeners only where the bridge has run. Values given by callers enter the scripts as
 * JSON literals, which keeps a quote or backslash inside its string.
 */
#include "shell/desktop/page_rules.h"

#include "base/json_write.h"
#include "net/web_url.h"

#include <filesystem>
#include <system_error>

namespace corvanel::shell::desktop {

std::string core_origin(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); }

bool url_matches_origin(std::string_view address, std::string_view allowed_origin) {
  auto url = net::WebUrl::parse(address);
  if (!url) return false;
  // Must come before the host test, since about:blank has no host and would be refused there.
  if (url->scheme() == "blob" || url->scheme() == "about") return true;
  // Only hierarchical addresses with a host have an origin of this form.
  if (url->hostname().empty()) return false;
  std::string origin;
  origin.append(url->scheme()).append("://").append(url->hostname());
  if (!url->port().empty()) origin.append(":").append(url->port());
  return origin == allowed_origin;
}

Json drag_enter_payload(const std::vector<std::string>& paths) {
  Json payload = Json::object();
  payload["kind"] = "enter";
  payload["paths"] = paths;
  return payload;
}

Json drag_over_payload() { return Json{{"kind", "over"}}; }
Json drag_leave_payload() { return Json{{"kind", "leave"}}; }

Json drop_payload(const std::vector<std::string>& paths) {
  Json dirs = Json::array();
  for (const auto& path : paths) {
    std::error_code ec;
    // The error_code form does not throw, so one missing or unreadable path cannot lose the whole
    // drop; that path still stands in `paths`.
    if (std::filesystem::is_directory(std::filesystem::path(path), ec)) dirs.push_back(path);
  }
  Json payload = Json::object();
  payload["kind"] = "drop";
  payload["paths"] = paths;
  payload["dirs"] = std::move(dirs);
  return payload;
}

std::string local_init_script(std::string_view origin, std::string_view token) {
  Json record = Json::object();
  record["baseUrl"] = "";
  record["token"] = std::string(token);
  return hand_over_script(origin, record);
}

std::string hand_over_script(std::string_view origin, const Json& record) {
  std::string script = "(() => { if (window.location.origin === ";
  script += base::encode_json_compact(Json(std::string(origin)));
  script += ") { window.__CORVANEL__ = ";
  script += base::encode_json_compact(record);
  script += "; } })();";
  return script;
}

std::string shell_bridge_script(std::string_view allowed_origin) {
  // An allowed "scheme:" (the verification pages') is compared with the page's protocol, since
  // a page of a scheme of our own has no origin of the web's kind.
  const bool by_scheme = !allowed_origin.empty() && allowed_origin.back() == ':';
  std::string script = "(() => {\n  if (window.top !== window || window.location.";
  script += by_scheme ? "protocol" : "origin";
  script += " !== ";
  script += base::encode_json_compact(Json(std::string(allowed_origin)));
  script += R"() return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.)";
  script += kShellMessageHandler;
  // `invoke` turns a missing value into null and any reply without `ok === true` into a rejection.
  // `listen` returns the function that removes the handler. Each handler runs in its own try, so
  // one that throws does not stop the others, and both globals are fixed so that later scripts
  // cannot replace them.
  script += R"(;
  if (!handler) return;
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  const key = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  handler.postMessage({ hello: key }).catch(() => {});
  const listeners = new Map();
  const shell = {
    invoke(command, args) {
      return handler.postMessage({ key, command: String(command), args: args === undefined ? {} : args })
        .then((reply) => {
          if (reply && reply.ok === true) return reply.value === undefined ? null : reply.value;
          throw new Error(reply && typeof reply.error === 'string' ? reply.error : 'the shell refused the call');
        });
    },
    listen(event, fn) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
  };
  Object.defineProperty(window, '__CORVANEL_SHELL__', { value: Object.freeze(shell), writable: false, configurable: false });
  Object.defineProperty(window, '__corvanelShellEmit', {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const fn of set) { try { fn({ event, payload }); } catch (e) { console.error(e); } }
    },
    writable: false, configurable: false,
  });
})();)";
  return script;
}

// The `&&` makes the script do nothing in a page where the bridge has not run or left early.
std::string emit_event_script(std::string_view event, const Json& payload) {
  std::string script = "window.__corvanelShellEmit && window.__corvanelShellEmit(";
  script += base::encode_json_compact(Json(std::string(event)));
  script += ", ";
  script += base::encode_json_compact(payload);
  script += ");";
  return script;
}

}  // namespace corvanel::shell::desktop
