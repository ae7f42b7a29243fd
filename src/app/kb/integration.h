#pragma once
// The knowledge-base integration: kb-mcp.json {enabled, port, token}, the bearer token (in the
// keychain as "kb-mcp/token" when one is in use, else in the record), and the slot of the one
// running server, behind an asynchronous lock that every start, stop and token change holds.
//
//   auto kb = new_kb_integration_state(data_dir / "kb-mcp.json", knowledge, secret_store);
//   base::spawn(ex, start_kb_integration(kb), "knowledge-base start");   // at boot, when on
//   auto held = co_await hold_kb_integration(*kb);     // a dead server is dropped here
//   auto started = co_await start_kb_server(*kb, kb->running, record);
//   co_await stop_kb_integration(kb);                  // the core's wind-down
//
// A serve task that ends with an error leaves its server in the slot; whoever takes the lock
// next (and the status view) treats it as stopped: drops it and shows the error as the last
// error, as the remote listener does.
#include "base/async/mutex.h"
#include "base/guarded.h"
#include "kb/knowledge_source.h"
#include "kb/server.h"
#include "store/integration_files.h"
#include "store/secrets/secret_backend.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::app {

inline constexpr std::string_view kKbTokenAccount = "kb-mcp/token";
inline constexpr std::string_view kKbIntegrationLog = "corvanel_api::kb";

struct KbError {
  enum class Kind { disabled, internal, start_failed };
  Kind kind = Kind::internal;
  std::string text;  // what the slot keeps and the log shows (no server path)
  // A file's failure: the StoreError, and what it stopped ("could not save the integration
  // settings"), so that the answer is built like every other store failure.
  std::optional<store::StoreError> cause;
  std::string failed;

  static KbError disabled() { return {Kind::disabled, "the knowledge-base integration is off", {}, {}}; }
  static KbError internal(std::string text) { return {Kind::internal, std::move(text), {}, {}}; }
  static KbError start_failed(std::string text) { return {Kind::start_failed, std::move(text), {}, {}}; }
  // An I/O failure answers "<failed>: <the system's text>".
  static KbError file(std::string failed, store::StoreError cause) {
    std::string text = failed + ": " + cause.cause_text();
    if (auto* io = std::get_if<store::StoreError::Io>(&cause.cause)) {
      io->failed = std::move(failed);
      failed.clear();
    }
    return {Kind::internal, std::move(text), std::move(cause), std::move(failed)};
  }
};

// The state behind the integration's lock.
struct KbRunning {
  std::optional<std::string> last_error;  // the last failed start, or why the last server died
  std::optional<kb::RunningKbServer> server;
  bool port_changed = false;  // the last start could not use the remembered port
  // The record and the view's token as this process last read or wrote them: the core is the
  // one writer of kb-mcp.json and of its keychain entry, so the view needs no file work while
  // this is set. Every change clears it first and sets it again once it succeeded; a failed
  // read leaves it clear.
  struct Known {
    store::KbRecord record;
    std::optional<std::string> token;  // shown while the record is on
  };
  std::optional<Known> known;

  // Takes out a server whose serve task has ended by itself and keeps why as the last error.
  void drop_ended_server();
};

struct KbIntegration {
  std::filesystem::path record_path;
  kb::KnowledgeSourcePtr knowledge;
  store::secrets::SecretStore secret_store;  // null: the token lives in the record
  base::AsyncMutex lock;
  KbRunning running;  // only while `lock` is held
  // The view's JSON text as the last holder of `lock` left the integration: a reader that finds
  // it set answers it without waiting for the lock. Every holder clears it (under its mutex)
  // before it changes `running`, so a read that meets a change in progress waits for its
  // outcome; a reader may look at `running.server` only under this mutex while it is set.
  base::Guarded<std::optional<std::string>> published_view;
  kb::KbServeOptions serve_options;  // the clock of the servers' budgets and stops
};

std::shared_ptr<KbIntegration> new_kb_integration_state(std::filesystem::path record_path, kb::KnowledgeSourcePtr knowledge,
                                                        store::secrets::SecretStore secret_store);

// Takes the lock, clears the published view, then drops a server whose task has ended by itself.
boost::asio::awaitable<base::AsyncMutex::Guard> hold_kb_integration(KbIntegration& integration);

// The boot task: starts the server when the record says the integration is on.
boost::asio::awaitable<void> start_kb_integration(std::shared_ptr<KbIntegration> integration);

// The start sequence, under the held lock: stops a running server, reads or mints the token,
// serves on the remembered port (or another when it is taken), stores the token. Changes the
// record's port (and token), leaving the save to the caller.
boost::asio::awaitable<std::expected<void, KbError>> start_kb_server(KbIntegration& integration, KbRunning& running,
                                                                     store::KbRecord& record);

// Takes the lock and stops the running server, if any: the core's wind-down.
boost::asio::awaitable<void> stop_kb_integration(std::shared_ptr<KbIntegration> integration);

// The record and token operations. They block on files and the keychain: call them on the
// blocking pool.
store::KbRecord read_kb_record(const KbIntegration& integration);
// The record for a change that saves it: a read failure refuses ("could not read the
// integration settings"); a file that does not parse is moved aside and reads as the defaults.
std::expected<store::KbRecord, KbError> read_kb_record_for_change(const KbIntegration& integration);
std::expected<void, KbError> save_kb_record(const KbIntegration& integration, const store::KbRecord& record);
// The keychain's entry first, then the record's token; a keychain failure is an error.
std::expected<std::optional<std::string>, KbError> read_kb_token(const KbIntegration& integration,
                                                                 const store::KbRecord& record);
// Into the keychain (and out of the record), or into the record without a keychain.
std::expected<void, KbError> store_kb_token(const KbIntegration& integration, store::KbRecord& record,
                                            const std::string& token);
// "ckb_" and 64 lower-case hex digits of 32 random bytes.
std::expected<std::string, KbError> mint_kb_token();
// A stored token is used again when it is at least 4 bytes long and begins with "ckb_".
bool is_reusable_kb_token(const std::optional<std::string>& token);

}  // namespace corvanel::app
