#include "app/kb/settings.h"

#include "app/kb/integration.h"
#include "base/async/runtime.h"
#include "base/log.h"

#include <utility>

namespace corvanel::app {
namespace {

// The token the view shows: only while the record is on. A read failure shows nothing, and is
// not remembered.
std::expected<std::optional<std::string>, KbError> kb_view_token(const KbIntegration& integration,
                                                                 const store::KbRecord& record) {
  if (!record.enabled) return std::optional<std::string>();
  return read_kb_token(integration, record);
}

std::string kb_view_text(const Json& view) { return view.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The holder's last step: the view as it leaves the integration, for readers that do not wait.
void publish_kb_view(KbIntegration& integration, const std::string& text) {
  std::lock_guard hold(integration.published_view.mutex);
  integration.published_view.value = text;
}

// The published view, unless the server it shows running has ended since (the next holder of
// the lock drops it).
std::optional<std::string> published_kb_view(const KbIntegration& integration) {
  std::lock_guard hold(integration.published_view.mutex);
  if (!integration.published_view.value) return std::nullopt;
  if (integration.running.server && integration.running.server->ended()) return std::nullopt;
  return integration.published_view.value;
}

// The view of a record just written (or read), its token read now; both are remembered, and
// the view published, when the token could be read. The holder's last use of the slot.
boost::asio::awaitable<Json> kb_view_now(std::shared_ptr<KbIntegration> integration, store::KbRecord record) {
  auto read = [integration, record] { return kb_view_token(*integration, record); };
  auto token = co_await base::run_blocking(std::move(read));
  if (!token) co_return kb_integration_view(record, integration->running, std::nullopt);
  integration->running.known = KbRunning::Known{std::move(record), std::move(*token)};
  Json view = kb_integration_view(integration->running.known->record, integration->running,
                                  integration->running.known->token);
  publish_kb_view(*integration, kb_view_text(view));
  co_return view;
}

boost::asio::awaitable<void> stop_running_kb_server(KbIntegration& integration) {
  if (!integration.running.server) co_return;
  kb::RunningKbServer old = std::move(*integration.running.server);
  integration.running.server.reset();
  co_await kb::stop_kb_server(std::move(old), *integration.serve_options.clock);
}

}  // namespace

Json kb_integration_view(const store::KbRecord& record, const KbRunning& running,
                         const std::optional<std::string>& token) {
  std::optional<std::uint16_t> port;
  if (record.enabled) port = running.server ? std::optional(running.server->address().port) : record.port;
  Json view = Json::object();
  view["enabled"] = record.enabled;
  view["running"] = running.server.has_value();
  view["url"] = port ? Json("http://127.0.0.1:" + std::to_string(*port) + "/mcp") : Json(nullptr);
  view["port"] = port ? Json(*port) : Json(nullptr);
  view["token"] = token ? Json(*token) : Json(nullptr);
  view["portChanged"] = running.port_changed;
  view["error"] = running.last_error ? Json(*running.last_error) : Json(nullptr);
  return view;
}

Refusal kb_refusal(const KbError& error) {
  switch (error.kind) {
    case KbError::Kind::disabled: return refuse(RefusalKind::conflict, "kb_disabled", error.text);
    case KbError::Kind::start_failed: return refuse(RefusalKind::conflict, "kb_start_failed", error.text);
    case KbError::Kind::internal: break;
  }
  if (error.cause) return store_failure(error.failed, *error.cause);
  return refuse_plain(RefusalKind::store_failure, error.text);
}

boost::asio::awaitable<std::string> read_kb_integration(std::shared_ptr<KbIntegration> integration) {
  if (auto text = published_kb_view(*integration)) co_return std::move(*text);
  auto held = co_await hold_kb_integration(*integration);
  const KbRunning& running = integration->running;
  if (running.known) {
    std::string text = kb_view_text(kb_integration_view(running.known->record, running, running.known->token));
    publish_kb_view(*integration, text);
    co_return text;
  }
  // An unreadable or damaged file shows as the defaults and is read again next time.
  auto read = [integration] { return store::read_kb_record_strict(integration->record_path); };
  auto record = co_await base::run_blocking(std::move(read));
  if (!record) co_return kb_view_text(kb_integration_view(store::KbRecord{}, running, std::nullopt));
  auto viewing = kb_view_now(integration, std::move(*record));
  const Json view = co_await std::move(viewing);
  co_return kb_view_text(view);
}

boost::asio::awaitable<std::expected<Json, Refusal>> switch_kb_integration(std::shared_ptr<KbIntegration> integration,
                                                                           Json body) {
  const Json* enabled = body.is_object() ? find_member(body, "enabled") : nullptr;
  if (enabled == nullptr || !enabled->is_boolean()) {
    co_return std::unexpected(invalid_input("the body must carry {enabled: boolean}"));
  }
  const bool switch_on = enabled->get<bool>();

  auto held = co_await hold_kb_integration(*integration);
  integration->running.known.reset();
  // Without a keychain the file holds the token: one that cannot be read is never saved over.
  auto read = [integration] { return read_kb_record_for_change(*integration); };
  auto read_record = co_await base::run_blocking(std::move(read));
  if (!read_record) co_return std::unexpected(kb_refusal(read_record.error()));
  store::KbRecord record = std::move(*read_record);

  KbRunning& running = integration->running;
  std::optional<KbError> failure;
  if (switch_on) {
    record.enabled = true;
    auto started = co_await start_kb_server(*integration, running, record);
    if (!started) {
      failure = std::move(started.error());
      running.last_error = failure->text;
      record.enabled = false;
    }
  } else {
    record.enabled = false;
    co_await stop_running_kb_server(*integration);
    running.port_changed = false;
    running.last_error.reset();
  }

  auto save = [integration, record] { return save_kb_record(*integration, record); };
  auto saved = co_await base::run_blocking(std::move(save));
  if (!saved) failure = std::move(saved.error());
  if (failure) {
    log::warn(kKbIntegrationLog, "knowledge-base integration change failed enabled={} error={}", switch_on, failure->text);
    co_return std::unexpected(kb_refusal(*failure));
  }
  auto view = kb_view_now(integration, std::move(record));
  co_return co_await std::move(view);
}

boost::asio::awaitable<std::expected<Json, Refusal>> rotate_kb_integration_token(
    std::shared_ptr<KbIntegration> integration) {
  auto held = co_await hold_kb_integration(*integration);
  integration->running.known.reset();
  auto read = [integration] { return read_kb_record(*integration); };
  store::KbRecord record = co_await base::run_blocking(std::move(read));
  if (!record.enabled) co_return std::unexpected(kb_refusal(KbError::disabled()));
  auto minted = mint_kb_token();
  if (!minted) co_return std::unexpected(kb_refusal(minted.error()));
  const std::string token = std::move(*minted);

  auto store_token = [integration, record, token]() mutable -> std::expected<store::KbRecord, KbError> {
    auto stored = store_kb_token(*integration, record, token);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return record;
  };
  auto stored = co_await base::run_blocking(std::move(store_token));
  if (!stored) co_return std::unexpected(kb_refusal(stored.error()));
  record = std::move(*stored);
  // In the keychain the new token is stored now, whatever the record's save does next: the
  // server takes it at once. Without a keychain it is stored only once the record is saved.
  if (integration->secret_store && integration->running.server) kb::set_kb_token(*integration->running.server, token);

  auto save = [integration, record] { return save_kb_record(*integration, record); };
  auto saved = co_await base::run_blocking(std::move(save));
  if (!saved) {
    log::warn(kKbIntegrationLog, "knowledge-base token rotation failed error={}", saved.error().text);
    co_return std::unexpected(kb_refusal(saved.error()));
  }
  if (integration->running.server) kb::set_kb_token(*integration->running.server, token);
  auto view = kb_view_now(integration, std::move(record));
  co_return co_await std::move(view);
}

}  // namespace corvanel::app
