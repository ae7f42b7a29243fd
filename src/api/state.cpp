#include "api/state.h"

#include "agents/extraction/registry.h"
#include "agents/tools/graphmap/graph_map.h"
#include "api/extraction_relay.h"
#include "api/remote/listener.h"
#include "api/remote/remote_state.h"
#include "agents/extraction/part_run.h"
#include "agents/jobs/job_lifecycle.h"
#include "app/kb/integration.h"
#include "app/kb/knowledge.h"
#include "app/turns/job_hooks.h"
#include "providers/connections/connect_claude_state.h"
#include "app/turns/wake_turn.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "bridge/bridge_engine.h"
#include "bridge/cli_status.h"
#include "bridge/launch_spec.h"
#include "engine/engine_source.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "tools/http/openstax_reader.h"
#include "providers/engine_factory.h"
#include "store/credentials/api_keys.h"
#include "store/credentials/migrate.h"
#include "store/graph/store.h"
#include "store/job_store.h"
#include "store/paths.h"
#include "store/session/store.h"
#include "store/attachments/store.h"
#include "tools/http/scholar_client.h"
#include "tools/web/search.h"

#include <utility>

namespace corvanel::api {

bool JobRecoveryGate::claim(MonotonicTime now) {
  std::lock_guard guard(mutex_);
  if (last_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_) < kInterval) return false;
  last_ = now;
  return true;
}

namespace {

app::ServicesConfig services_config(const CoreConfig& config) {
  app::ServicesConfig services;
  services.data_dir = config.data_dir;
  services.titling_retry_delays = config.titling_retry_delays;
  services.titling_enabled = config.titling_enabled;
  services.subject_inference_enabled = config.subject_inference_enabled;
  services.secret_store = config.secret_backend;
  services.pdf_engine = config.pdf_engine;
  services.openstax_reader = config.openstax_reader;
  services.review_zone = config.review_zone;
  return services;
}

}  // namespace

AppState::AppState(const CoreConfig& config) : services(services_config(config)) {}

std::shared_ptr<app::Services> services_handle(const std::shared_ptr<AppState>& state) {
  return std::shared_ptr<app::Services>(state, &state->services);
}

namespace {

// The engines of turns and background roles, reading keys and the custom endpoint afresh on
// every call so that a key saved or an endpoint changed is seen by the next turn.
std::shared_ptr<const engine::EngineSource> default_engine_source(const app::Services& services,
                                                                  const CoreConfig& core,
                                                                  boost::asio::any_io_executor executor) {
  providers::EngineSourceConfig config;
  config.executor = std::move(executor);
  config.read_api_key = [keys = services.api_keys](std::string_view name)
      -> std::expected<std::optional<std::string>, std::string> {
    auto key = keys->read_api_key(name);
    if (!key) return std::unexpected(key.error().text());
    return std::move(*key);
  };
  config.read_custom_api_key = [keys = services.api_keys](std::string_view binding_id)
      -> std::expected<std::optional<std::string>, std::string> {
    auto key = keys->read_custom_endpoint_key(binding_id);
    if (!key) return std::unexpected(key.error().text());
    return std::move(*key);
  };
  config.custom_provider = [path = services.settings_path]() -> std::optional<Json> {
    auto document = store::settings::read_settings_document(path);
    if (!document) return std::nullopt;
    auto found = document->find("customProvider");
    if (found == document->end()) return std::nullopt;
    return *found;
  };
  // The command-line agent bridge runs the program Connect Claude installed, with the sign-in
  // it stored; it is offered while the Claude connection's published flag says both are there.
  bridge::BridgeConfig bridge = services.claude ? bridge::bridge_config(*services.claude)
                                                : bridge::bridge_config(services.data_dir, core.cli_release.version);
  bridge.extra_environment = core.bridge_environment;
  config.claude_connected = [claude = services.claude] { return claude && claude->available(); };
  config.bridge_engine = [executor = config.executor, bridge](const std::string& alias)
      -> std::expected<engine::EnginePtr, std::string> {
    return bridge::make_bridge_engine(executor, bridge, alias);
  };
  config.chatgpt = services.chatgpt;
  return providers::make_default_engine_source(std::move(config));
}

// The settings as they stand at each call, for the work that runs without a request (jobs,
// extraction).
store::settings::SettingsSource settings_source(std::filesystem::path settings_path) {
  return [path = std::move(settings_path)] {
    return store::settings::settings_from_document(store::settings::read_settings_document(path));
  };
}

// The discipline of a chat's subject, from its stored record; none when it has no readable one.
std::optional<std::string> chat_discipline(const store::session::ChatStore& chats, std::string_view chat_id) {
  auto loaded = chats.load_session(chat_id);
  if (!loaded || !*loaded || !(*loaded)->subject) return std::nullopt;
  const auto* subject = std::get_if<store::SessionSubject>(&*(*loaded)->subject);
  if (!subject) return std::nullopt;
  return subject->discipline;
}

// What every background job runs with, built once.
std::shared_ptr<const agents::jobs::AgentServices> agent_services(const app::Services& app_services,
                                                                  const CoreConfig& config,
                                                                  boost::asio::any_io_executor executor) {
  auto services = std::make_shared<agents::jobs::AgentServices>();
  services->executor = executor;
  services->jobs = app_services.jobs;
  services->settings = settings_source(app_services.settings_path);
  services->engines = app_services.engines;
  // The registry is the state's own; the hook holds it, not the state.
  services->wake = [registry = app_services.job_registry](std::string chat_id, agents::jobs::WakeCargo note) {
    registry->enqueue_job_wake(chat_id, std::move(note));
  };
  services->runner = app_services.job_runner;
  services->web_search = tools::web::new_duckduckgo_backend();
  services->pdf = app_services.pdf;
  services->verification = config.verification_runner ? config.verification_runner
                                                      : agents::jobs::no_verification_runner();
  services->rasterizer = config.svg_rasterizer ? config.svg_rasterizer : agents::jobs::no_svg_rasterizer();
  if (executor) services->scholar = tools::http::new_scholar_client(executor);
  services->discipline = [chats = app_services.chats](std::string_view chat_id) { return chat_discipline(*chats, chat_id); };
  services->chats = app_services.chats;
  if (app_services.attachments) services->attachments_dir = app_services.attachments->root();
  return services;
}

}  // namespace

void maybe_recover_orphaned_jobs(const std::shared_ptr<AppState>& state, const std::vector<store::JobRecord>& stored,
                                 MonotonicTime now) {
  if (!state->services.job_registry || !state->services.job_runner || !state->last_job_recovery.claim(now)) return;
  auto hooks = app::turns::job_registry_hooks(services_handle(state));
  agents::jobs::RecoveryHost host{hooks.chat_exists, hooks.turn_in_flight};
  auto services = state->services.agent_services;
  (void)agents::jobs::recover_orphaned_jobs(*state->services.job_registry, stored, *state->services.job_runner, host,
                                            [services](const std::string& job_id) {
                                              agents::jobs::spawn_job_task(services, job_id);
                                            });
}

std::shared_ptr<AppState> new_app_state(CoreConfig config, std::string launch_token,
                                        std::optional<boost::asio::any_io_executor> executor) {
  auto state = std::make_shared<AppState>(config);
  app::Services& services = state->services;
  state->ui_dir = std::move(config.ui_dist);
  state->version_info = std::move(config.version_info);
  state->host_channel = std::move(config.host_channel);
  state->launch_token = std::move(launch_token);
  state->remote = std::make_shared<remote::RemoteState>(services.data_dir, core_version_text(state->version_info));
  // Keys and tokens written while no keychain was in use move into it now.
  if (services.secret_store) {
    (void)store::credentials::migrate_plaintext_credentials(services.data_dir, services.secret_store);
  }
  state->chatgpt_tokens = std::make_shared<const store::credentials::ChatGptTokenStore>(
      store::credentials::ChatGptTokenStore(store::chatgpt_credentials_path(services.data_dir))
          .with_secret_backend(services.secret_store));
  // Without a manager the core runs on and the ChatGPT provider is not offered.
  if (executor) {
    if (auto manager = providers::chatgpt::new_chatgpt_manager(*executor, config.chatgpt_endpoints, *state->chatgpt_tokens)) {
      services.chatgpt = std::move(*manager);
    }
  }
  if (executor) {
    // The program's short runs get the environment a turn's program gets (cleaned of provider
    // credentials, its configuration folder set).
    bridge::BridgeConfig program = bridge::bridge_config(services.data_dir, config.cli_release.version);
    program.extra_environment = config.bridge_environment;
    auto program_environment = bridge::program_run_environment(program);
    services.claude = providers::connections::new_connect_claude_state(*executor, config.cli_release, services.data_dir,
                                                                       std::move(program_environment));
    base::spawn(*executor, bridge::probe_claude_cli_state(services.claude), "Claude connection start-up probe");
  }
  const std::weak_ptr<app::Services> weak_services = services_handle(state);
  services.jobs->set_notifier([weak_services](const store::JobRecord& job) {
    if (auto alive = weak_services.lock()) app::publish_event(alive->events, app::app_event::JobsChanged{job.chat_id});
  });
  // The one OpenStax reader of the process, and so its one cache, for every turn's book tools.
  if (!services.openstax_reader && executor)
    services.openstax_reader = tools::http::new_openstax_reader(*executor, config.openstax_bases);
  if (config.engine_source) {
    services.engines = std::move(config.engine_source);
  } else if (executor) {
    services.engines = default_engine_source(services, config, *executor);
  }
  services.job_registry = agents::jobs::new_job_registry(app::turns::job_registry_hooks(weak_services),
                                                         agents::jobs::WakeTiming{},
                                                         executor.value_or(boost::asio::any_io_executor{}));
  services.job_registry->set_wake_starter(app::turns::wake_starter(weak_services));
  services.job_runner = std::make_shared<agents::jobs::JobRunner>();
  services.agent_services = agent_services(services, config, executor.value_or(boost::asio::any_io_executor{}));
  services.kb = app::new_kb_integration_state(
      services.data_dir / "kb-mcp.json",
      std::make_shared<const app::StoreKnowledge>(services.graph, services.chats, services.review, services.review_fold),
      services.secret_store);
  services.extraction =
      agents::extraction::extraction_registry(services.graph, services.chats, services.engines,
                                              settings_source(services.settings_path), services.graph_map,
                                              agents::extraction::run_extraction_part);
  if (executor) {
    base::spawn(*executor, remote::watch_device_streams(state->remote->devices), "remote device watcher");
    base::spawn(*executor,
                relay_extraction_progress(agents::extraction::subscribe_progress(*services.extraction), services.events),
                "extraction progress relay");
  }
  return state;
}

void start_outward_services(const std::shared_ptr<AppState>& state, bool remote_autostart,
                            const boost::asio::any_io_executor& executor) {
  if (remote_autostart) base::spawn(executor, remote::autostart_remote_server(state), "remote autostart");
  base::spawn(executor, app::start_kb_integration(state->services.kb), "knowledge-base start");
}

boost::asio::awaitable<void> relay_extraction_progress(agents::extraction::ExtractionEventReceiver progress,
                                                       app::EventBus events) {
  for (;;) {
    auto event = co_await progress.receive();
    if (!event) {
      if (event.error().kind != base::BroadcastError::Kind::lagged) co_return;
      app::publish_event(events, app::app_event::ActivityChanged{});
      continue;
    }
    app::publish_event(events, app::app_event::ActivityChanged{});
    if (const auto* finished = std::get_if<agents::extraction::extraction_event::Finished>(&*event)) {
      app::publish_event(events, app::app_event::RecordChanged{finished->chat_id});
    }
  }
}

std::string core_version_text(const std::optional<AppVersionInfo>& version_info) {
  return version_info ? version_info->version : std::string(kFallbackVersion);
}

std::string register_browser_action(AppState& state, std::string provider, std::string address,
                                    const base::Clock& clock) {
  // The id is all a browser needs to be sent to the address, and the route that takes it
  // needs no login: it must not be guessable.
  std::string id = "act_" + base::random_hex_token();
  state.browser_actions.insert(id, {address, std::move(provider), clock.now()});
  // The host opens the address in a browser (or refuses it); a host that has gone is no error.
  if (state.host_channel) (void)state.host_channel->send(std::move(address));
  return id;
}

std::optional<std::string> take_browser_action(AppState& state, std::string_view id, const base::Clock& clock) {
  return state.browser_actions.take(id, clock.now());
}

std::optional<std::string> find_browser_action(AppState& state, std::string_view provider,
                                               const base::Clock& clock) {
  return state.browser_actions.find_newest(provider, clock.now());
}

}  // namespace corvanel::api
