#include "net/mcp/transport.h"

#include "base/async/runtime.h"
#include "base/ids.h"
#include "base/json_read.h"
#include "base/log.h"
#include "net/http_text.h"
#include "net/mcp/envelope.h"
#include "net/router.h"

#include <algorithm>
#include <cctype>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace corvanel::net::mcp {

bool is_supported_revision(std::string_view revision) {
  return std::find(kProtocolRevisions.begin(), kProtocolRevisions.end(), revision) != kProtocolRevisions.end();
}

McpError method_not_found(std::string_view method) {
  return McpError{kMethodNotFound, "Method not found: " + std::string(method), nullptr};
}

boost::asio::awaitable<McpAnswer> McpHandler::call(McpCall call) {
  co_return std::unexpected(method_not_found(call.method));
}

struct McpService::Session {
  std::string id;
  std::string protocol_version;
  std::shared_ptr<McpHandler> handler;
  base::CancelSignal ended;  // a child of the service's shutdown
  // Under the table's mutex:
  std::unordered_map<std::string, base::CancelSignal> in_flight;  // request id (compact JSON) to its signal
  std::size_t running = 0;  // requests handed to the handler and not yet answered
  bool stream_open = false;
  std::list<std::string>::iterator recency;  // place in the table's use order
  std::chrono::steady_clock::time_point last_active;
};

struct McpService::Table {
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  std::list<std::string> recency;  // least recently used first
  bool closed = false;
  // Fires for the running stateless requests when the service closes; replaced by a fresh
  // child of the shutdown then, for the requests that come later.
  base::CancelSignal stateless;
};

namespace {

Json mcp_error_message(const Json& id, const McpError& error) {
  Json body = Json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = id;
  Json detail = Json::object();
  detail["code"] = error.code;
  detail["message"] = error.message;
  if (!error.data.is_null()) detail["data"] = error.data;
  body["error"] = std::move(detail);
  return body;
}

Json mcp_result_message(const Json& id, Json result) {
  Json body = Json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = id;
  body["result"] = std::move(result);
  return body;
}

// A refusal of the transport itself: an HTTP status with a JSON-RPC error of id null.
Response mcp_refusal(int status, int code, std::string message) {
  return Response::json(status, mcp_error_message(nullptr, McpError{code, std::move(message), nullptr}));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A refusal of the Host or Origin screen: plain text, before anything of the request is read.
Response mcp_screen_refusal(int status, std::string text) {
  Response refused = Response::text(status, std::move(text));
  refused.headers.set("Content-Type", "text/plain; charset=utf-8");
  return refused;
}

// The host of an authority "host[:port]" ("[v6]" for IPv6), lower-cased and without brackets;
// nothing when the text is no authority (`authority_host`).
std::optional<std::string> mcp_authority_host(std::string_view authority) {
  const auto host = authority_host(authority);
  if (!host) return std::nullopt;
  return lower_ascii(*host);
}

std::string mcp_unbracketed(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return lower_ascii(name);
}

// The authority of an absolute-form target ("http://host:port/path"), when the target is one.
std::optional<std::string_view> mcp_target_authority(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0 || target.front() == '/') return std::nullopt;
  std::string_view rest = target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::optional<Response> mcp_host_refusal(const McpOptions& options, const Request& request) {
  if (options.allowed_hosts.empty()) return std::nullopt;
  std::optional<std::string_view> host = request.headers.get("Host");
  if (!host) host = mcp_target_authority(request.target);
  if (!host) return mcp_screen_refusal(400, "Bad Request: missing Host header");
  if (!std::all_of(host->begin(), host->end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); })) {
    return mcp_screen_refusal(400, "Bad Request: Invalid Host header encoding");
  }
  const auto name = mcp_authority_host(*host);
  if (!name) return mcp_screen_refusal(400, "Bad Request: Invalid Host header");
  const bool allowed = std::any_of(options.allowed_hosts.begin(), options.allowed_hosts.end(),
                                   [&](const std::string& listed) { return mcp_unbracketed(listed) == *name; });
  if (!allowed) return mcp_screen_refusal(403, "Forbidden: Host header is not allowed");
  return std::nullopt;
}

// An Origin names a loopback host when it is "scheme://host[:port]" with the host one of
// 127.0.0.1, localhost or ::1 (a local client's own page); "null" and every other are foreign.
bool mcp_loopback_origin(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  const std::string_view scheme = origin.substr(0, scheme_end);
  if (std::isalpha(static_cast<unsigned char>(scheme.front())) == 0 ||
      !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
      })) {
    return false;
  }
  std::string_view authority = origin.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  const auto host = mcp_authority_host(authority);
  return host && (*host == "127.0.0.1" || *host == "localhost" || *host == "::1");
}

struct AcceptedAnswers {
  bool json = false;
  bool event_stream = false;
};

AcceptedAnswers mcp_accepts(const Request& request) {
  auto accept = request.headers.get("Accept");
  if (!accept) return {true, true};
  std::string text = lower_ascii(*accept);
  bool any = text.find("*/*") != std::string::npos;
  return {any || text.find("application/json") != std::string::npos,
          any || text.find("text/event-stream") != std::string::npos};
}

bool is_request_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

enum class MessageKind { request, notification, response, invalid };

MessageKind mcp_message_kind(const Json& message) {
  if (!message.is_object()) return MessageKind::invalid;
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return MessageKind::invalid;
  auto method = message.find("method");
  if (method != message.end()) {
    if (!method->is_string()) return MessageKind::invalid;
    auto params = message.find("params");
    if (params != message.end() && !params->is_object() && !params->is_array() && !params->is_null()) {
      return MessageKind::invalid;
    }
    auto id = message.find("id");
    if (id == message.end()) return MessageKind::notification;
    return is_request_id(*id) ? MessageKind::request : MessageKind::invalid;
  }
  if ((message.contains("result") || message.contains("error")) && message.contains("id")) {
    return MessageKind::response;
  }
  return MessageKind::invalid;
}

const Json& mcp_id_of(const Json& message) {
  static const Json null_id = nullptr;
  if (!message.is_object()) return null_id;
  auto id = message.find("id");
  return id == message.end() || !is_request_id(*id) ? null_id : *id;
}

bool is_initialize(const Json& message) {
  return message.is_object() && message.contains("method") && message["method"] == "initialize";
}

// The one revision with JSON-RPC batches.
constexpr std::string_view kBatchRevision = "2025-03-26";

// The revision an initialize agrees: the one it asks for when supported, else the newest.
std::string negotiated_revision(const Json& initialize) {
  const Json* params = find_member(initialize, "params");
  const Json* asked = params != nullptr && params->is_object() ? find_member(*params, "protocolVersion") : nullptr;
  if (asked && asked->is_string() && is_supported_revision(asked->get_ref<const std::string&>())) {
    return asked->get<std::string>();
  }
  return std::string(kLatestRevision);
}

// Clears the session's stream flag when the GET stream's producer ends or is dropped.
struct StreamSeat {
  std::shared_ptr<McpService::Session> session;
  std::function<void()> release;
  ~StreamSeat() {
    if (release) release();
  }
};

}  // namespace

McpService::McpService(McpHandlerFactory factory, McpOptions options)
    : factory_(std::move(factory)),
      options_(std::move(options)),
      table_(std::make_unique<Table>()),
      clock_(options_.clock != nullptr ? options_.clock : &base::real_clock()) {
  Table* table = table_.get();
  table->stateless = options_.shutdown.child();
  on_shutdown_ = options_.shutdown.on_cancel([table] {
    std::unordered_map<std::string, std::shared_ptr<Session>> ended;
    {
      std::lock_guard lock(table->mutex);
      table->closed = true;
      ended.swap(table->sessions);
      table->recency.clear();
    }
    for (auto& [id, session] : ended) session->ended.cancel();
  });
}

McpService::~McpService() {
  on_shutdown_.reset();
  close();
}

void McpService::close() {
  std::unordered_map<std::string, std::shared_ptr<Session>> ended;
  base::CancelSignal stateless;
  {
    std::lock_guard lock(table_->mutex);
    ended.swap(table_->sessions);
    table_->recency.clear();
    stateless = std::exchange(table_->stateless, options_.shutdown.child());
  }
  for (auto& [id, session] : ended) session->ended.cancel();
  stateless.cancel();
}

base::CancelSignal McpService::stateless_signal() {
  std::lock_guard lock(table_->mutex);
  return table_->stateless.child();
}

std::chrono::steady_clock::time_point McpService::now() const { return clock_->now(); }

std::size_t McpService::session_count() const {
  std::lock_guard lock(table_->mutex);
  return table_->sessions.size();
}

Handler McpService::handler() {
  return [self = shared_from_this()](Request& request) { return self->handle(request); };
}

std::optional<Response> McpService::screen(const Request& request) const {
  if (auto refused = mcp_host_refusal(options_, request)) return refused;
  for (std::string_view origin : request.headers.get_all("Origin")) {
    if (!mcp_loopback_origin(origin)) return mcp_screen_refusal(403, "Forbidden: Origin header is not allowed");
  }
  return std::nullopt;
}

asio::awaitable<Response> McpService::handle(Request& request) {
  if (!options_.screen_before_layers) {
    if (auto refused = screen(request)) co_return std::move(*refused);
  }
  if (request.method == "POST") co_return co_await post(request);
  if (request.method == "GET") co_return get(request);
  if (request.method == "DELETE") co_return del(request);
  Response refused = mcp_refusal(405, kTransportError, "Method not allowed");
  refused.headers.set("Allow", "GET, POST, DELETE");
  co_return refused;
}

// Ends the sessions idle beyond the limit; under the table's mutex. The use order is the
// order of last activity, so the walk stops at the first session still fresh; a session
// with a request running is passed over however old its last message. The caller cancels
// what it returns outside the lock.
static std::vector<std::shared_ptr<McpService::Session>> take_idle_sessions(
    std::unordered_map<std::string, std::shared_ptr<McpService::Session>>& sessions, std::list<std::string>& recency,
    std::chrono::milliseconds limit, std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<McpService::Session>> idle;
  if (limit.count() <= 0) return idle;
  for (auto place = recency.begin(); place != recency.end();) {
    auto found = sessions.find(*place);
    if (found != sessions.end()) {
      if (found->second->running > 0) {
        ++place;
        continue;
      }
      if (now - found->second->last_active < limit) break;
      idle.push_back(found->second);
      sessions.erase(found);
    }
    place = recency.erase(place);
  }
  return idle;
}

std::shared_ptr<McpService::Session> McpService::open_session() {
  auto session = std::make_shared<Session>();
  session->id = base::random_hex_token();
  session->handler = factory_();
  session->ended = options_.shutdown.child();
  session->last_active = now();
  std::shared_ptr<Session> evicted;
  std::vector<std::shared_ptr<Session>> idle;
  {
    std::lock_guard lock(table_->mutex);
    if (table_->closed || options_.shutdown.is_cancelled()) return nullptr;
    idle = take_idle_sessions(table_->sessions, table_->recency, options_.idle_limit, session->last_active);
    if (options_.max_sessions > 0 && table_->sessions.size() >= options_.max_sessions && !table_->recency.empty()) {
      // The least recently used session without a running request makes room; only when
      // every one has a request waiting does the oldest go all the same.
      auto place = std::find_if(table_->recency.begin(), table_->recency.end(), [&](const std::string& id) {
        auto listed = table_->sessions.find(id);
        return listed == table_->sessions.end() || listed->second->running == 0;
      });
      if (place == table_->recency.end()) place = table_->recency.begin();
      auto oldest = table_->sessions.find(*place);
      if (oldest != table_->sessions.end()) {
        evicted = oldest->second;
        table_->sessions.erase(oldest);
      }
      table_->recency.erase(place);
    }
    session->recency = table_->recency.insert(table_->recency.end(), session->id);
    table_->sessions.emplace(session->id, session);
  }
  if (evicted) {
    log::debug(options_.log_target, "mcp session ended to make room for a new one");
    evicted->ended.cancel();
  }
  for (const auto& ended : idle) ended->ended.cancel();
  return session;
}

std::expected<std::shared_ptr<McpService::Session>, Response> McpService::find_session(const Request& request) {
  auto id = request.headers.get("Mcp-Session-Id");
  if (!id || id->empty()) {
    return std::unexpected(mcp_refusal(400, kTransportError, "Bad Request: Mcp-Session-Id header is required"));
  }
  auto revision = request.headers.get("MCP-Protocol-Version");
  if (revision && !is_supported_revision(*revision)) {
    return std::unexpected(mcp_refusal(400, kTransportError, "Bad Request: Unsupported protocol version"));
  }
  std::vector<std::shared_ptr<Session>> idle;
  std::shared_ptr<Session> session;
  const auto at = now();
  {
    std::lock_guard lock(table_->mutex);
    idle = take_idle_sessions(table_->sessions, table_->recency, options_.idle_limit, at);
    auto found = table_->sessions.find(std::string(*id));
    if (found != table_->sessions.end()) {
      table_->recency.splice(table_->recency.end(), table_->recency, found->second->recency);
      found->second->last_active = at;
      session = found->second;
    }
  }
  for (const auto& ended : idle) ended->ended.cancel();
  if (!session) return std::unexpected(mcp_refusal(404, kTransportError, "Session not found"));
  return session;
}

asio::awaitable<Response> McpService::post(Request& request) {
  auto content_type = request.headers.get("Content-Type");
  if (!content_type || lower_ascii(*content_type).find("application/json") == std::string::npos) {
    co_return mcp_refusal(415, kTransportError, "Unsupported Media Type: Content-Type must be application/json");
  }
  AcceptedAnswers accepts = mcp_accepts(request);
  if (!accepts.json && !accepts.event_stream) {
    co_return mcp_refusal(406, kTransportError,
                          "Not Acceptable: Client must accept application/json or text/event-stream");
  }
  auto body = co_await request.body();
  if (!body) co_return body.error().response();
  auto parsed = base::parse_json(*body);
  if (!parsed) co_return mcp_refusal(400, kParseError, "Parse error: " + parsed.error().message);
  Json messages = std::move(*parsed);
  const bool batch = messages.is_array();
  if (!batch) {
    Json single = Json::array();
    single.push_back(std::move(messages));
    messages = std::move(single);
  }
  if (messages.empty() || messages.size() > options_.max_batch) {
    co_return mcp_refusal(400, kInvalidRequest, "Invalid Request: a batch holds 1 to " +
                                                    std::to_string(options_.max_batch) + " messages");
  }
  if (!batch && mcp_message_kind(messages[0]) == MessageKind::invalid) {
    co_return Response::json(400, mcp_error_message(mcp_id_of(messages[0]),
                                                    McpError{kInvalidRequest, "Invalid Request", nullptr}));
  }

  // The stateless revision: named by the header, or by the envelope of a message sent
  // without a session (a session's client speaks a 2025 revision).
  const auto revision_header = request.headers.get("MCP-Protocol-Version");
  bool stateless = revision_header && names_stateless_era(*revision_header);
  if (!stateless && !request.headers.contains("Mcp-Session-Id")) {
    stateless = std::any_of(messages.begin(), messages.end(),
                            [](const Json& message) { return envelope_revision(message).has_value(); });
  }
  if (stateless) {
    if (batch) {
      co_return mcp_refusal(400, kInvalidRequest, "Invalid Request: a stateless request is one message, not a batch");
    }
    co_return co_await post_stateless(request, std::move(messages[0]), accepts.event_stream);
  }

  std::shared_ptr<Session> session;
  bool opens = false;
  // Per member of a batch, the error that answers it in place of the session (an invalid
  // member, an initialize); null for a member the session handles.
  std::vector<Json> refused(messages.size());
  if (!batch) {
    const Json& message = messages[0];
    if (is_initialize(message)) {
      if (request.headers.contains("Mcp-Session-Id")) {
        co_return mcp_refusal(400, kInvalidRequest, "Invalid Request: the session is already initialized");
      }
      if (mcp_message_kind(message) != MessageKind::request) {
        co_return mcp_refusal(400, kInvalidRequest, "Invalid Request: initialize must be a request");
      }
      // A failed initialize opens no session.
      const Json* params = find_member(message, "params");
      if (params == nullptr || !params->is_object()) {
        co_return Response::json(200, mcp_error_message(message["id"], McpError{kInvalidParams,
                                                                              "Invalid params: initialize needs an object",
                                                                              nullptr}));
      }
      session = open_session();
      if (!session) co_return mcp_refusal(503, kTransportError, "Service Unavailable: the server is stopping");
      opens = true;
    } else {
      auto found = find_session(request);
      if (!found) co_return std::move(found.error());
      session = std::move(*found);
    }
  } else {
    // Only 2025-03-26 has batches: the revision is the one an initialize in the batch asks
    // for, else the session's, else the header's.
    const auto initialize = std::find_if(messages.begin(), messages.end(), is_initialize);
    const bool has_session = request.headers.contains("Mcp-Session-Id");
    std::string revision;
    if (initialize != messages.end()) {
      revision = negotiated_revision(*initialize);
    } else if (has_session) {
      auto found = find_session(request);
      if (!found) co_return std::move(found.error());
      session = std::move(*found);
      revision = session->protocol_version;
    } else {
      revision = revision_header ? std::string(*revision_header) : std::string(kRevisionWithoutHeader);
    }
    if (revision != kBatchRevision) {
      co_return mcp_refusal(400, kInvalidRequest, "Invalid Request: protocol revision " + revision + " has no batches");
    }
    bool needs_session = false;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const MessageKind kind = mcp_message_kind(messages[i]);
      if (kind == MessageKind::invalid) {
        refused[i] = mcp_error_message(mcp_id_of(messages[i]), McpError{kInvalidRequest, "Invalid Request", nullptr});
      } else if (is_initialize(messages[i])) {
        if (kind == MessageKind::request) {
          refused[i] = mcp_error_message(
              messages[i]["id"], McpError{kInvalidRequest, "Invalid Request: initialize must be sent alone", nullptr});
        } else {
          refused[i] = Json::object();  // an initialize notification: dropped
        }
      } else {
        needs_session = true;
      }
    }
    if (needs_session && !session) {
      auto found = find_session(request);
      if (!found) co_return std::move(found.error());
      session = std::move(*found);
    }
  }

  // Each answer in the members' order: a refusal ready now, or a request for the session.
  std::vector<Json> answers;   // a ready answer, or null where `requests` holds the request
  std::vector<Json> requests;  // the requests, in order
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Json& message = messages[i];
    if (!refused[i].is_null()) {
      if (!refused[i].empty()) answers.push_back(std::move(refused[i]));
      continue;
    }
    MessageKind kind = mcp_message_kind(message);
    if (kind == MessageKind::request) {
      requests.push_back(std::move(message));
      answers.push_back(nullptr);
    } else if (kind == MessageKind::notification) {
      const std::string& method = message["method"].get_ref<const std::string&>();
      if (method == "notifications/cancelled") {
        const Json* params = find_member(message, "params");
        const Json* target = params && params->is_object() ? find_member(*params, "requestId") : nullptr;
        if (target && is_request_id(*target)) {
          std::lock_guard lock(table_->mutex);
          auto running = session->in_flight.find(target->dump());
          if (running != session->in_flight.end()) running->second.cancel();
        }
      } else if (method != "notifications/initialized") {
        McpCall notification;
        notification.method = method;
        const Json* params = find_member(message, "params");
        notification.params = params ? *params : Json(nullptr);
        notification.session_id = session->id;
        notification.protocol_version = session->protocol_version;
        notification.cancelled = session->ended;
        session->handler->notified(notification);
      }
    }
    // A response from the client answers nothing of ours: accepted and dropped.
  }
  if (answers.empty()) co_return Response(202);

  Response head(200);
  if (opens) head.headers.set("Mcp-Session-Id", session->id);
  const bool stream = options_.event_stream_answers ? accepts.event_stream : !accepts.json;
  if (!stream) {
    Json out_answers = Json::array();
    std::size_t next = 0;
    for (Json& ready : answers) {
      // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
      Json one;
      if (ready.is_null()) {
        one = co_await answer(session, std::move(requests[next++]));
      } else {
        one = std::move(ready);
      }
      if (!one.is_null()) out_answers.push_back(std::move(one));
    }
    // Nothing left to answer (the client cancelled every request): nothing is sent back.
    if (out_answers.empty()) co_return Response(202);
    Response out = Response::json(200, batch ? out_answers : out_answers[0]);
    for (const auto& [name, value] : head.headers) out.headers.set(name, value);
    co_return out;
  }
  // One stream per POST: each answer as an event, then the stream ends. The producer runs
  // after the request is gone, so it holds what it needs itself.
  auto self = shared_from_this();
  SseProducer producer = [self, session, answers = std::move(answers), requests = std::move(requests)](
                             SseWriter& writer) mutable -> asio::awaitable<void> {
    std::size_t next = 0;
    for (Json& ready : answers) {
      Json one;
      if (ready.is_null()) {
        one = co_await self->answer(session, std::move(requests[next++]));
      } else {
        one = std::move(ready);
      }
      if (one.is_null()) continue;
      std::string data = one.dump(-1, ' ', false, Json::error_handler_t::replace);
      co_await writer.send("message", data);
    }
  };
  Response out = Response::event_stream(std::move(producer), options_.keep_alive);
  for (const auto& [name, value] : head.headers) out.headers.set(name, value);
  co_return out;
}

// The answer message of one request; null for a request the client cancelled while it ran
// (the client has stopped waiting for it, and an answer for an id it has forgotten would
// only be an error on its side).
asio::awaitable<Json> McpService::answer(std::shared_ptr<Session> session, Json message) {
  Json id = message["id"];
  std::string method = message["method"].get<std::string>();
  const Json* given = find_member(message, "params");
  Json params = given ? *given : Json(nullptr);

  if (method == "initialize") {
    if (!params.is_object()) {
      co_return mcp_error_message(id, McpError{kInvalidParams, "Invalid params: initialize needs an object", nullptr});
    }
    const std::string revision = negotiated_revision(message);
    session->protocol_version = revision;
    Json info = session->handler->server_info();
    Json result = Json::object();
    result["protocolVersion"] = revision;
    result["capabilities"] = info.contains("capabilities") ? info["capabilities"] : Json::object();
    result["serverInfo"] = info.contains("serverInfo") ? info["serverInfo"] : Json::object();
    if (info.contains("instructions")) result["instructions"] = info["instructions"];
    co_return mcp_result_message(id, std::move(result));
  }
  if (method == "ping") co_return mcp_result_message(id, Json::object());

  McpCall call;
  call.method = std::move(method);
  call.params = std::move(params);
  call.id = id;
  call.session_id = session->id;
  call.protocol_version = session->protocol_version;
  call.cancelled = session->ended.child();
  const std::string key = id.dump();
  {
    std::lock_guard lock(table_->mutex);
    session->in_flight[key] = call.cancelled;
    ++session->running;
  }
  base::CancelSignal cancelled = call.cancelled;
  McpAnswer answered;
  try {
    answered = co_await session->handler->call(std::move(call));
  } catch (const std::exception& error) {
    log::warn(options_.log_target, "mcp request failed method={} error={}", message["method"].get<std::string>(),
              error.what());
    answered = std::unexpected(McpError{kInternalError, "Internal error", nullptr});
  }
  {
    // The answer is activity too: the idle time of a session starts again when its last
    // running request is answered.
    const auto at = now();
    std::lock_guard lock(table_->mutex);
    session->in_flight.erase(key);
    --session->running;
    session->last_active = at;
    auto listed = table_->sessions.find(session->id);
    if (listed != table_->sessions.end() && listed->second == session) {
      table_->recency.splice(table_->recency.end(), table_->recency, session->recency);
    }
  }
  if (cancelled.is_cancelled()) co_return Json(nullptr);
  if (!answered) co_return mcp_error_message(id, answered.error());
  co_return mcp_result_message(id, std::move(*answered));
}

namespace {

std::optional<std::string> mcp_header_text(const Request& request, std::string_view name) {
  auto value = request.headers.get(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// What the task running one stateless request leaves for its stream.
struct StatelessOutcome {
  Json answer;
  base::CancelSignal done;
};

// Cancels the request when its stream ends before the answer is in: the client closed it,
// or the server ended it.
struct CancelUnlessAnswered {
  base::CancelSignal cancelled;
  base::CancelSignal done;
  ~CancelUnlessAnswered() {
    if (!done.is_cancelled()) cancelled.cancel();
  }
};

}  // namespace

asio::awaitable<Response> McpService::post_stateless(Request& request, Json message, bool accepts_stream) {
  // Notifications and responses: without a session there is nothing for them to act on
  // (a request is cancelled by closing its stream).
  if (mcp_message_kind(message) != MessageKind::request) co_return Response(202);
  StatelessHeaders headers;
  headers.protocol_version = mcp_header_text(request, "MCP-Protocol-Version");
  headers.method = mcp_header_text(request, "Mcp-Method");
  headers.name = mcp_header_text(request, "Mcp-Name");
  if (auto refused = check_stateless_request(headers, message)) {
    co_return Response::json(400, mcp_error_message(message["id"], *refused));
  }
  {
    std::lock_guard lock(table_->mutex);
    if (table_->closed) co_return mcp_refusal(503, kTransportError, "Service Unavailable: the server is stopping");
  }
  base::CancelSignal cancelled = stateless_signal();
  if (!accepts_stream) co_return Response::json(200, co_await answer_stateless(std::move(message), cancelled));

  // The request runs as a task of its own, so that the end of its stream does not stop the
  // handler mid-way: the handler sees its signal fire and ends as it would on any
  // cancellation (the bridge tells its session), and its answer is dropped.
  auto self = shared_from_this();
  SseProducer producer = [self, message = std::move(message), cancelled](SseWriter& writer) mutable
      -> asio::awaitable<void> {
    auto outcome = std::make_shared<StatelessOutcome>();
    auto run = [](std::shared_ptr<McpService> service, Json request, base::CancelSignal signal,
                  std::shared_ptr<StatelessOutcome> into) -> asio::awaitable<void> {
      into->answer = co_await service->answer_stateless(std::move(request), signal);
      into->done.cancel();
    };
    auto ex = co_await asio::this_coro::executor;
    base::spawn(ex, run(self, std::move(message), cancelled, outcome), "mcp stateless request");
    CancelUnlessAnswered guard{cancelled, outcome->done};
    co_await outcome->done.wait();
    std::string data = outcome->answer.dump(-1, ' ', false, Json::error_handler_t::replace);
    co_await writer.send("message", data);
  };
  co_return Response::event_stream(std::move(producer), options_.keep_alive);
}

// The answer message of one stateless request, from a handler made for it alone.
asio::awaitable<Json> McpService::answer_stateless(Json message, base::CancelSignal cancelled) {
  Json id = message["id"];
  std::string method = message["method"].get<std::string>();
  if (method == "server/discover") {
    std::shared_ptr<McpHandler> handler = factory_();
    co_return mcp_result_message(id, discover_result(handler->server_info()));
  }
  // Liveness is the request's own stream now, and there is no handshake.
  if (method == "ping" || method == "initialize") co_return mcp_error_message(id, method_not_found(method));

  McpCall call;
  call.method = method;
  const Json* given = find_member(message, "params");
  call.params = given ? *given : Json(nullptr);
  call.id = id;
  call.protocol_version = envelope_revision(message).value_or(std::string(kFirstStatelessRevision));
  call.cancelled = cancelled;
  std::shared_ptr<McpHandler> handler = factory_();
  McpAnswer answered;
  try {
    answered = co_await handler->call(std::move(call));
  } catch (const std::exception& error) {
    log::warn(options_.log_target, "mcp request failed method={} error={}", method, error.what());
    answered = std::unexpected(McpError{kInternalError, "Internal error", nullptr});
  }
  if (cancelled.is_cancelled()) {
    co_return mcp_error_message(id, McpError{kRequestCancelled, "request cancelled", nullptr});
  }
  if (!answered) {
    McpError error = std::move(answered.error());
    error.code = stateless_error_code(error.code);
    co_return mcp_error_message(id, error);
  }
  co_return mcp_result_message(id, stateless_result(method, std::move(*answered)));
}

Response McpService::get(Request& request) {
  AcceptedAnswers accepts = mcp_accepts(request);
  if (!accepts.event_stream) {
    return mcp_refusal(406, kTransportError, "Not Acceptable: Client must accept text/event-stream");
  }
  auto found = find_session(request);
  if (!found) return std::move(found.error());
  std::shared_ptr<Session> session = std::move(*found);
  {
    std::lock_guard lock(table_->mutex);
    if (session->stream_open) return mcp_refusal(409, kTransportError, "Conflict: the session's stream is already open");
    session->stream_open = true;
  }
  auto seat = std::make_shared<StreamSeat>();
  seat->session = session;
  Table* table = table_.get();
  std::weak_ptr<McpService> weak = weak_from_this();
  seat->release = [weak, table, session] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(table->mutex);
      session->stream_open = false;
    }
  };
  base::CancelSignal ended = session->ended;
  SseProducer producer = [seat, ended](SseWriter&) -> asio::awaitable<void> { co_await ended.wait(); };
  Response out = Response::event_stream(std::move(producer), options_.keep_alive);
  out.end_stream_on(ended);
  return out;
}

Response McpService::del(Request& request) {
  auto found = find_session(request);
  if (!found) return std::move(found.error());
  std::shared_ptr<Session> session = std::move(*found);
  {
    std::lock_guard lock(table_->mutex);
    auto it = table_->sessions.find(session->id);
    if (it != table_->sessions.end()) {
      table_->recency.erase(it->second->recency);
      table_->sessions.erase(it);
    }
  }
  session->ended.cancel();
  return Response(200);
}

Handler mcp_router(std::shared_ptr<McpService> service, std::string path) {
  // Every method reaches the service, so that its 405 is the one answer with one Allow list.
  Handler app = [endpoint = service->handler(), path, limit = service->options().body_limit](
                    Request& request) -> asio::awaitable<Response> {
    const std::string_view at = request.path;
    if (at != path && !(at.starts_with(path) && at.substr(path.size()).starts_with('/'))) co_return Response(404);
    request.set_body_limit(limit);
    co_return co_await endpoint(request);
  };
  for (const Layer& layer : service->options().layers) app = layer(std::move(app));
  if (service->options().screen_before_layers) {
    app = [service, inner = std::move(app)](Request& request) -> asio::awaitable<Response> {
      if (auto refused = service->screen(request)) co_return std::move(*refused);
      co_return co_await inner(request);
    };
  }
  return app;
}

std::expected<McpServing, std::error_code> serve_mcp(const asio::any_io_executor& ex,
                                                     const asio::ip::tcp::endpoint& endpoint,
                                                     std::shared_ptr<McpService> service, ServerOptions server) {
  Handler app = mcp_router(service);
  auto running = start_server(ex, endpoint, std::move(app), std::move(server));
  if (!running) return std::unexpected(running.error());
  return McpServing{std::move(*running), std::move(service)};
}

}  // namespace corvanel::net::mcp
