/*
 * Runs one token-protected knowledge-base server and keeps the settings it needs to come back on
 * the same port with the same token. The start and stop tasks first take the lock through
 * hold_kb_integration, which also tidies the slot, and keep the guard until they finish.
 * start_kb_server takes no lock itself, so its caller must already hold the guard. It changes the
 * caller's record in memory, and the caller then saves it. File and keychain work goes to the
 * blocking pool, on copies of the record.
 */
#include "app/kb/integration.h"

#include "base/async/runtime.h"
#include "base/ids.h"
#include "base/log.h"

#include <utility>

namespace corvanel::app {
namespace {

constexpr std::string_view kKbTokenPrefix = "ckb_";

kb::KbSocketAddress kb_loopback(std::uint16_t port) { return kb::KbSocketAddress{"127.0.0.1", port}; }

}  // namespace

void KbRunning::drop_ended_server() {
  if (!server || !server->ended()) return;
  // A serve task can end without an error, so that case gets its own text. The error is read
  // before the reset below destroys the server that holds it.
  auto error = server->serve_error();
  last_error = error ? "the knowledge-base server stopped with an error: " + *error
                     : std::string("the knowledge-base server stopped unexpectedly");
  server.reset();
}

std::shared_ptr<KbIntegration> new_kb_integration_state(std::filesystem::path record_path, kb::KnowledgeSourcePtr knowledge,
                                                        store::secrets::SecretStore secret_store) {
  auto integration = std::make_shared<KbIntegration>();
  integration->record_path = std::move(record_path);
  integration->knowledge = std::move(knowledge);
  integration->secret_store = std::move(secret_store);
  return integration;
}

boost::asio::awaitable<base::AsyncMutex::Guard> hold_kb_integration(KbIntegration& integration) {
  auto guard = co_await integration.lock.lock();
  {
    // The inner scope releases this mutex before the slot is touched. Clearing comes first because
    // a reader may look at the running server while the view is set.
    std::lock_guard hold(integration.published_view.mutex);
    integration.published_view.value.reset();
  }
  integration.running.drop_ended_server();
  co_return guard;
}

store::KbRecord read_kb_record(const KbIntegration& integration) { return store::read_kb_record(integration.record_path); }

std::expected<store::KbRecord, KbError> read_kb_record_for_change(const KbIntegration& integration) {
  auto record = store::read_kb_record_for_change(integration.record_path);
  if (!record) return std::unexpected(KbError::file("could not read the integration settings", std::move(record.error())));
  return std::move(*record);
}

std::expected<void, KbError> save_kb_record(const KbIntegration& integration, const store::KbRecord& record) {
  auto saved = store::save_kb_record(integration.record_path, record);
  if (!saved) return std::unexpected(KbError::file("could not save the integration settings", std::move(saved.error())));
  return {};
}

std::expected<std::optional<std::string>, KbError> read_kb_token(const KbIntegration& integration,
                                                                 const store::KbRecord& record) {
  if (integration.secret_store) {
    auto stored = store::secrets::read_app_secret(integration.secret_store, kKbTokenAccount);
    if (!stored) return std::unexpected(KbError::internal(stored.error().text()));
    // An empty keychain entry counts as no entry, so the record's token is used instead.
    if (*stored && !(*stored)->empty()) return *stored;
  }
  return record.token;
}

std::expected<void, KbError> store_kb_token(const KbIntegration& integration, store::KbRecord& record,
                                            const std::string& token) {
  if (!integration.secret_store) {
    record.token = token;
    return {};
  }
  auto written = store::secrets::write_app_secret_verified(integration.secret_store, kKbTokenAccount, token);
  if (!written) return std::unexpected(KbError::internal(written.error().text()));
  // Dropped only after the keychain write was verified; a failed write returns above with the
  // record's token intact.
  record.token.reset();
  return {};
}

std::expected<std::string, KbError> mint_kb_token() { return std::string(kKbTokenPrefix) + base::random_hex_token(); }

bool is_reusable_kb_token(const std::optional<std::string>& token) {
  return token && token->size() >= kKbTokenPrefix.size() && token->starts_with(kKbTokenPrefix);
}

boost::asio::awaitable<std::expected<void, KbError>> start_kb_server(KbIntegration& integration, KbRunning& running,
                                                                     store::KbRecord& record) {
  if (running.server) {
    // Moved out so that the slot is already empty while the stop is awaited. Waiting for the stop
    // comes before serving again, since the new server usually asks for the same port.
    kb::RunningKbServer old = std::move(*running.server);
    running.server.reset();
    co_await kb::stop_kb_server(std::move(old), *integration.serve_options.clock);
  }
  // The record is captured by copy for the pool thread, but the integration by reference, so the
  // caller must keep it alive until this coroutine ends.
  auto read_token = [&integration, record] { return read_kb_token(integration, record); };
  auto stored = co_await base::run_blocking(std::move(read_token));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::string token;
  if (is_reusable_kb_token(*stored)) {
    token = std::move(**stored);
  } else {
    auto minted = mint_kb_token();
    if (!minted) co_return std::unexpected(std::move(minted.error()));
    token = std::move(*minted);
  }

  bool port_changed = false;
  const kb::KbServeOptions options = integration.serve_options;
  auto served = co_await kb::serve_kb_mcp(token, kb_loopback(record.port.value_or(0)), integration.knowledge, options);
  // Port 0 lets the system choose. With 5000 remembered and refused, the second call asks for 0
  // and port_changed becomes true. With no remembered port the first call already asked for 0, so
  // its failure is final.
  if (!served && record.port) {
    log::warn(kb::kKbMcpLog, "remembered port unavailable; choosing a new one port={} error={}", *record.port,
              served.error().text());
    port_changed = true;
    served = co_await kb::serve_kb_mcp(token, kb_loopback(0), integration.knowledge, options);
  }
  if (!served) co_return std::unexpected(KbError::start_failed(served.error().text()));

  // The port really bound, never the 0 asked for. It is set before the lambda below copies the
  // record, so the copy handed back carries it too.
  record.port = served->address().port;
  auto store_token = [&integration, record, token]() mutable -> std::expected<store::KbRecord, KbError> {
    auto stored_token = store_kb_token(integration, record, token);
    if (!stored_token) return std::unexpected(std::move(stored_token.error()));
    return record;
  };
  auto kept = co_await base::run_blocking(std::move(store_token));
  if (!kept) co_return std::unexpected(std::move(kept.error()));  // the new server is released here
  record = std::move(*kept);
  // The slot is filled only once the token is stored; on an earlier failure it stays empty and
  // last_error is left for the caller to set.
  running.server.emplace(std::move(*served));
  running.port_changed = port_changed;
  running.last_error.reset();
  co_return std::expected<void, KbError>{};
}

boost::asio::awaitable<void> start_kb_integration(std::shared_ptr<KbIntegration> integration) {
  auto read = [integration] { return read_kb_record(*integration); };
  store::KbRecord record = co_await base::run_blocking(std::move(read));
  if (!record.enabled) co_return;
  auto held = co_await hold_kb_integration(*integration);
  integration->running.known.reset();
  auto started = co_await start_kb_server(*integration, integration->running, record);
  if (!started) {
    log::warn(kKbIntegrationLog, "knowledge-base server did not start error={}", started.error().text);
    integration->running.last_error = started.error().text;
    co_return;
  }
  auto save = [integration, record] { return save_kb_record(*integration, record); };
  auto saved = co_await base::run_blocking(std::move(save));
  // A failed save is only logged: the server started above keeps running.
  if (!saved) log::warn(kKbIntegrationLog, "knowledge-base record could not be saved error={}", saved.error().text);
}

boost::asio::awaitable<void> stop_kb_integration(std::shared_ptr<KbIntegration> integration) {
  if (!integration) co_return;
  auto held = co_await hold_kb_integration(*integration);
  if (!integration->running.server) co_return;
  // The guard lives to the end of the coroutine, so another holder of the lock gets in only after
  // the stop has finished.
  kb::RunningKbServer server = std::move(*integration->running.server);
  integration->running.server.reset();
  co_await kb::stop_kb_server(std::move(server), *integration->serve_options.clock);
}

}  // namespace corvanel::app
