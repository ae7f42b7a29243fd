/*
 * Answers one request to the loopback address and passes the sign-in's result on through a
 * one-slot channel. A request is first matched by method, address and Host, then its query is
 * read, and only a matching state value may claim the single delivery. Mismatches in the first
 * group get 404 and a bad query gets 400; neither sets the done flag, so a stray request does not
 * use up the sign-in.
 */
#include "providers/chatgpt/sign_in_callback.h"

#include "net/http_text.h"
#include "net/url.h"

#include <map>

namespace corvanel::providers::chatgpt {

namespace {

constexpr std::string_view kReceived = "Sign-in received. You can close this tab and return to the app.";
constexpr std::string_view kUnverified = "The sign-in response could not be verified.";
constexpr std::string_view kNotFound = "Not found.";

// Spelled out because std::isspace is undefined for negative values, which bytes above 0x7F have
// where char is signed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The next line (up to LF, one CR before it removed); advances `text` past it.
std::string_view next_line(std::string_view& text) {
  // Without an LF the whole remainder is the line and the text becomes empty, which ends a loop
  // that runs until nothing is left.
  std::size_t lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string not_found() { return callback_response(404, kNotFound); }
std::string unverified() { return callback_response(400, kUnverified); }

}  // namespace

bool request_head_complete(std::string_view received) {
  return received.find("\r\n\r\n") != std::string_view::npos || received.find("\n\n") != std::string_view::npos;
}

std::string callback_response(int status, std::string_view body) {
  // Statuses other than 200 and 400 get the reason "Not Found".
  const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Content-Security-Policy: default-src 'none'\r\n";
  out += "Referrer-Policy: no-referrer\r\n";
  out += "Connection: close\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::string serve_oauth_callback(std::string_view request, CallbackState& state) {
  std::string_view rest = request;
  std::string_view request_line = next_line(rest);
  std::string_view method, target;
  {
    std::string_view line = request_line;
    // Takes the next word of the request line. When no word is left it returns an empty view, so a
    // short line fails the checks below instead of needing its own error path.
    auto piece = [&]() {
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
      std::size_t end = 0;
      while (end < line.size() && !is_space(line[end])) ++end;
      std::string_view word = line.substr(0, end);
      line.remove_prefix(end);
      return word;
    };
    method = piece();
    target = piece();
  }
  std::optional<std::string_view> host;
  while (!rest.empty() && !host) {
    std::string_view line = next_line(rest);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (net::iequals_ascii(trim(line.substr(0, colon)), "host")) host = trim(line.substr(colon + 1));
  }

  auto base = net::Url::parse("http://" + state.authority);
  std::optional<net::Url> address;
  if (base) {
    // Resolving accepts both a bare path and a full address as the target; a full address naming
    // another host or port then fails the comparison with the authority.
    if (auto resolved = base->resolve(target)) address = std::move(*resolved);
  }
  bool target_ok = false;
  if (address && address->scheme() == "http" && address->host() == "127.0.0.1" &&
      address->host() + ":" + std::to_string(address->port()) == state.authority) {
    const std::string& full = address->target();
    target_ok = full.substr(0, full.find('?')) == "/auth/callback";
  }
  // An exact match, so "localhost:5000" is refused even though it may reach the same listener.
  const bool host_ok = host && *host == state.authority;
  bool done;
  {
    std::lock_guard lock(state.mutex);
    done = state.done;
  }
  if (method != "GET" || !target_ok || !host_ok || done) return not_found();

  // The query as the browser sent it: the address parser normalises escapes, and "%2B" must
  // stay a plus sign rather than become a space.
  std::string_view query = target.substr(0, target.find('#'));
  const std::size_t question = query.find('?');
  query = question == std::string_view::npos ? std::string_view() : query.substr(question + 1);
  std::map<std::string, int, std::less<>> counts;
  std::optional<std::string> code, client_id, state_value, error;
  for (auto& [name, value] : net::parse_form_urlencoded(query)) {
    ++counts[name];
    if (name == "code") code = value;
    else if (name == "client_id") client_id = value;
    else if (name == "state") state_value = value;
    else if (name == "error") error = value;
  }
  // A repeated name is refused even when its values agree, as in "state=a&state=a", so which of
  // them was kept above never matters. Other names may repeat.
  for (const char* key : {"state", "code", "client_id", "error"}) {
    if (auto it = counts.find(key); it != counts.end() && it->second > 1) return unverified();
  }
  // A callback with the right state but neither code nor error still counts as genuine; the
  // waiting sign-in rejects it.
  if (!state_value || *state_value != state.expected_state) return unverified();
  {
    std::lock_guard lock(state.mutex);
    // Checked again because two requests can both pass the earlier look at the flag. Testing and
    // setting it under one lock lets only one of them deliver an outcome.
    if (state.done) return not_found();
    state.done = true;
  }
  // Offered without waiting: when the sign-in stopped waiting, the outcome is dropped.
  (void)state.outcome.try_send(CallbackOutcome{std::move(code), std::move(client_id), std::move(error)});
  return callback_response(200, kReceived);
}

}  // namespace corvanel::providers::chatgpt
