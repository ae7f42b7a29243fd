/*
 * Sends the shell's own HTTP requests and turns their results, failures included, into JSON or a
 * sentence to show. `choose_core_target` picks the place that `core_get_json` asks. `remote_test`
 * reads the saved address and token and passes them to `probe_remote_server`, which sends up to
 * two requests over one client, with `check_hello_answer` deciding whether the second may follow.
 * The coroutines build a client for each call through `build_core_client`, so calls share no
 * connection state.
 */
#include "shell/desktop/remote_link.h"

#include "base/async/runtime.h"
#include "base/json_read.h"
#include "base/json_write.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace corvanel::shell::desktop {
namespace {

namespace asio = boost::asio;

// Hello and security answers, and the core's JSON, are small; a larger body counts as unread.
constexpr std::size_t kCoreAnswerLimit = 4 * 1024 * 1024;

// An absent version or error is written as null, not left out, so the record has the same four
// keys for every outcome.
Json remote_test_record(std::string_view outcome, const std::optional<std::string>& server_version,
                        std::optional<std::string> error) {
  Json record = Json::object();
  record["outcome"] = std::string(outcome);
  record["serverVersion"] = server_version ? Json(*server_version) : Json(nullptr);
  record["clientVersion"] = std::string(kClientVersion);
  record["error"] = error ? Json(std::move(*error)) : Json(nullptr);
  return record;
}

// Finds a time-out that was reported under another error kind. The match is on lower-case text
// only.
bool mentions_time_out(std::string_view text) {
  return text.find("timed out") != std::string_view::npos || text.find("time-out") != std::string_view::npos ||
         text.find("timeout") != std::string_view::npos;
}

// The body as JSON; null when it is not JSON or could not be read to its end.
asio::awaitable<Json> read_json_body(net::ClientResponse& response) {
  auto body = co_await response.body.read_all(kCoreAnswerLimit);
  if (!body) co_return Json(nullptr);
  auto parsed = base::parse_json(*body);
  // A body that is the JSON text null gives the same value as an unreadable one, so callers cannot
  // tell the two apart.
  co_return parsed ? std::move(*parsed) : Json(nullptr);
}

}  // namespace

std::optional<CoreTarget> choose_core_target(const std::optional<RemoteEndpoint>& endpoint,
                                             const std::optional<LocalCoreAccess>& local_core) {
  if (endpoint) {
    // Returns instead of falling through, so a refused server is not silently replaced by the
    // local core, even when that core is running.
    if (endpoint->blocked) return std::nullopt;
    return CoreTarget{endpoint->base_url, endpoint->token, true};
  }
  if (!local_core) return std::nullopt;
  return CoreTarget{"http://127.0.0.1:" + std::to_string(local_core->port), local_core->token, false};
}

std::expected<net::HttpClient, std::string> build_core_client(asio::any_io_executor executor,
                                                              const std::filesystem::path& extra_ca_file,
                                                              std::chrono::seconds limit) {
  net::ClientOptions options;
  // Connecting may not take longer than the whole request: a limit of 3 s gives 3 s for both, a
  // limit of 20 s gives 8 s to connect and 20 s in all.
  options.connect_timeout = std::min(limit, kCoreRequestTimeout);
  options.total_timeout = limit;
  options.max_idle_per_host = 0;  // one client per request: nothing is kept for reuse
  options.max_idle_total = 0;
  options.extra_ca_file = extra_ca_file;
  auto client = net::HttpClient::create(std::move(executor), options);
  // The client's own error is replaced by a fixed sentence, which `probe_remote_server` puts into
  // its record as it stands.
  if (!client) return std::unexpected(std::string(kNoNetworkClient));
  return std::move(*client);
}

asio::awaitable<std::expected<Json, std::string>> core_get_json(CoreTarget target, std::string path,
                                                                std::chrono::seconds limit,
                                                                std::filesystem::path extra_ca_file) {
  const std::string unreachable =
      target.remote ? "Corvanel couldn't reach your server." : "Corvanel couldn't reach its own core.";
  auto client = build_core_client(co_await asio::this_coro::executor, extra_ca_file, limit);
  if (!client) co_return std::unexpected(unreachable);
  // The two are joined as plain text, so the base must end without a slash and the path must begin
  // with one.
  net::ClientRequest request("GET", target.base_url + path);
  request.headers.add("Authorization", "Bearer " + target.token);
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(unreachable);
  // Read before the status is judged, because a failed answer may carry its sentence in the body.
  // Status 500 with {"error":"feed down"} gives "feed down", 500 without a text `error` gives the
  // general sentence, and 200 with a body that is not JSON is still a success with null.
  auto value = co_await read_json_body(*response);
  if (response->status >= 200 && response->status <= 299) co_return value;
  if (const Json* error = value.is_object() ? find_member(value, "error") : nullptr; error && error->is_string())
    co_return std::unexpected(error->get<std::string>());
  co_return std::unexpected(std::string("the update check failed"));
}

std::string_view connection_error_text(const net::ClientError& error) {
  using Kind = net::ClientErrorKind;
  // Tested first, so a failed connect whose cause says "timed out" is told as a slow server and
  // not as a wrong address.
  if (error.kind == Kind::timeout || mentions_time_out(error.cause) || mentions_time_out(error.message))
    return "The server didn't answer in time.";
  if (error.kind == Kind::resolve || error.kind == Kind::connect)
    return "Couldn't connect \u2014 the server may be off, or the address or port is wrong.";
  if (error.kind == Kind::too_many_redirects || error.kind == Kind::redirect_refused)
    return "The server tried to redirect \u2014 enter its final address.";
  // A certificate the system does not trust lands here, which the sentence points at.
  return "The connection failed (check https certificates and the address).";
}

// The version is read before the app name is judged, so a "not_corvanel" result still carries a
// version the server gave.
HelloCheck check_hello_answer(const Json& hello) {
  HelloCheck check;
  check.client_version = std::string(kClientVersion);
  const Json* version = hello.is_object() ? find_member(hello, "version") : nullptr;
  if (version && version->is_string()) check.server_version = version->get<std::string>();
  const Json* app = hello.is_object() ? find_member(hello, "app") : nullptr;
  if (app == nullptr || !app->is_string() || app->get<std::string>() != "corvanel") {
    check.outcome = "not_corvanel";
    return check;
  }
  // `hello` is an object from here on: any other value left `app` null and returned above.
  const Json* compat = find_member(hello, "apiCompat");
  std::string level;
  // Number and text are brought to one form and compared as text: 1 and "1" both match an
  // interface level of 1, while 2 is a mismatch. A missing value or another type leaves `level`
  // empty, which is a mismatch too.
  if (compat && compat->is_number()) level = base::encode_json_compact(*compat);
  if (compat && compat->is_string()) level = compat->get<std::string>();
  check.outcome = level == std::to_string(kApiCompat) ? "ok" : "mismatch";
  return check;
}

// Each step that fails returns its own record, and from the hello check on every record carries
// the server's version. A hello with version "1.0.1" and a matching level, followed by a 401,
// gives "unauthorized" with serverVersion "1.0.1" and a null error.
asio::awaitable<Json> probe_remote_server(std::string base_url, std::optional<std::string> token,
                                          std::filesystem::path extra_ca_file) {
  auto client = build_core_client(co_await asio::this_coro::executor, extra_ca_file);
  if (!client) co_return remote_test_record("unreachable", std::nullopt, client.error());

  // The hello carries no credential: the token goes only to a server that named this system.
  auto hello = co_await client->send(net::ClientRequest("GET", base_url + "/api/remote/hello"));
  if (!hello) co_return remote_test_record("unreachable", std::nullopt, std::string(connection_error_text(hello.error())));
  // Something did answer here, so a 404 or a redirect handed back counts as "not_corvanel" and not
  // as "unreachable".
  if (hello->status < 200 || hello->status > 299)
    co_return remote_test_record("not_corvanel", std::nullopt,
                                 "The server answered HTTP " + std::to_string(hello->status) + " to the hello.");
  const auto check = check_hello_answer(co_await read_json_body(*hello));
  if (check.outcome != "ok") co_return remote_test_record(check.outcome, check.server_version, std::nullopt);
  // Comes after the hello so that the address is tested even without a token. The error text tells
  // this case from a token the server refused, whose record has a null error.
  if (!token) co_return remote_test_record("unauthorized", check.server_version, "No device token is saved yet.");

  net::ClientRequest security("GET", base_url + "/api/security");
  security.headers.add("Authorization", "Bearer " + *token);
  auto answer = co_await client->send(std::move(security));
  if (!answer)
    co_return remote_test_record("unreachable", check.server_version, std::string(connection_error_text(answer.error())));
  co_await answer->body.read_all(kCoreAnswerLimit);  // only the status counts
  if (answer->status >= 200 && answer->status <= 299)
    co_return remote_test_record("ok", check.server_version, std::nullopt);
  // Only 401 speaks against the token. Another failing status, such as 503, is "unreachable" with
  // the number in its sentence.
  if (answer->status == 401) co_return remote_test_record("unauthorized", check.server_version, std::nullopt);
  co_return remote_test_record("unreachable", check.server_version,
                               "The server answered HTTP " + std::to_string(answer->status) + ".");
}

asio::awaitable<std::expected<Json, std::string>> remote_test(const ShellDataState* state,
                                                              std::filesystem::path extra_ca_file) {
  if (state == nullptr) co_return std::unexpected(std::string(kStillStarting));
  // The file and the keychain answer on the blocking pool, not on a network thread.
  auto [config, token] = co_await base::run_blocking([state] {
    return std::pair{read_remote_config(state->data_dir), read_device_token(state->tokens)};
  });
  if (!config) co_return std::unexpected(std::string(kSaveAddressFirst));
  // The saved text is checked again before use, so an address the plain-http rule refuses ends
  // here and no request is sent.
  auto address = usable_server_address(config->url);
  if (!address) co_return std::unexpected(address.error());
  co_return co_await probe_remote_server(address->base, std::move(token), std::move(extra_ca_file));
}

}  // namespace corvanel::shell::desktop
