#pragma once
// Services: the application's stores, registries and bookkeeping, built once per start of the
// core. What a learner's action does reads and changes these and nothing of the HTTP edge:
// the edge's state (api/state.h) holds this record beside its own members and hands the
// application only this one.
//
// Application headers forward-declare this record; only their sources include this header.
// Prefer a function that takes the one store it uses over one that takes the whole record.
#include "agents/jobs/job_registry.h"
#include "agents/titles/titling.h"
#include "agents/tools/proposition_resolver.h"
#include "app/event_bus.h"
#include "app/turns/live_turn.h"
#include "base/async/cancel.h"
#include "base/async/mutex.h"
#include "base/async/semaphore.h"
#include "base/guarded.h"
#include "store/review/days.h"
#include "store/secrets/secret_backend.h"
#include "store/settings/settings_view.h"
#include "tools/pdf/pdf_engine.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace corvanel::providers::chatgpt {
class ChatGptManager;
}
namespace corvanel::providers::connections {
class ConnectClaudeState;
}
namespace corvanel::tools::openstax {
class OpenStaxReader;
}
namespace corvanel::agents::jobs {
class JobRunner;
struct AgentServices;
}
namespace corvanel::store {
// The stores are held by pointer: their headers (and the JSON and Asio templates behind them)
// reach only the files that use them, not every file that includes this record.
class CramStore;
class JobStore;
}
namespace corvanel::store::review {
struct ReviewStore;
}
namespace corvanel::store::session {
class ChatStore;
}
namespace corvanel::store::attachments {
class AttachmentStore;
}
namespace corvanel::store::graph {
class GraphStore;
}
namespace corvanel::store::credentials {
class ApiKeyStore;
}
namespace corvanel::agents::graphmap {
class GraphMap;
}
namespace corvanel::notebook {
class NotebookDocumentKeep;
}
namespace corvanel::engine {
class EngineSource;
}
namespace corvanel::agents::extraction {
class ExtractionRegistry;
}

namespace corvanel::app {

struct KbIntegration;
class GraphViewKeep;
class NodeSessionFoldKeep;

using ChatIdSet = std::unordered_set<std::string>;

class BookCache;
struct SubjectChoicesText;

// The OpenStax book list and the subject-inference guard.
struct SubjectingState {
  // The one book list of the process (app/catalog/book_list.h), loaded from the data folder at
  // start; the agents read their book titles from it too.
  std::shared_ptr<BookCache> books;
  // Chats whose inference runs: one task per chat at a time.
  base::Guarded<ChatIdSet> inferring;
  // Inference does nothing while this is off.
  bool infer_subjects = true;
  // Held across a refresh of the book list, so that one refresh runs at a time.
  base::AsyncMutex refresh_lock;
  // The last answer of the subjects list, with the book list it was built from
  // (app/sessions/subject_list.h).
  base::Guarded<std::shared_ptr<const SubjectChoicesText>> choices_text;
};

inline constexpr std::size_t kImportPermits = 3;

// What the services are built from (the core's configuration, as far as they read it).
struct ServicesConfig {
  std::filesystem::path data_dir;
  std::vector<std::chrono::milliseconds> titling_retry_delays;
  bool titling_enabled = true;
  bool subject_inference_enabled = true;
  // The system keychain when it passed its start-up probe; null: secrets stay in files.
  store::secrets::SecretStore secret_store;
  // The host's PDF reader; null: the one this build opens.
  corvanel::tools::pdf::PdfEnginePtr pdf_engine;
  // The host's OpenStax reader (null: the core makes its own at start).
  std::shared_ptr<corvanel::tools::openstax::OpenStaxReader> openstax_reader;
  // The review schedule's zone; null: the host's own.
  store::review::ZoneSourcePtr review_zone;
};

struct Services {
  std::filesystem::path data_dir;
  std::filesystem::path settings_path;
  agents::titles::TitlingState titling;
  SubjectingState subjecting;
  std::shared_ptr<store::session::ChatStore> chats;
  std::shared_ptr<store::attachments::AttachmentStore> attachments;
  std::shared_ptr<store::graph::GraphStore> graph;
  // What the map view keeps between requests beside the graph store's model (app/graph/view_records.h).
  std::shared_ptr<GraphViewKeep> graph_view;
  // Each chat's share of the marks that the review panel, a sitting's start and the cram sheets
  // fold over the map, kept while its file is unchanged (app/sessions/lookups.h).
  std::shared_ptr<NodeSessionFoldKeep> review_fold;
  // The notebook document last laid out, kept while its files are unchanged (notebook/document_layout.h).
  std::shared_ptr<notebook::NotebookDocumentKeep> notebook_document;
  // The one knowledge-map reader, shared by the identity audits and the turns' listing tools.
  std::shared_ptr<const agents::graphmap::GraphMap> graph_map;
  // The node-reference resolver (lookup_node_name over the graph) of the practice tools.
  agents::tools::PropositionResolverPtr node_resolver;
  EventBus events;
  // At most three imported notes sources are extracted at the same time.
  base::Semaphore import_permits{kImportPermits};
  // The PDF reader, opened at start; its operations block (run them on the blocking pool).
  corvanel::tools::pdf::PdfEnginePtr pdf;
  std::shared_ptr<store::CramStore> cram;
  std::shared_ptr<store::review::ReviewStore> review;
  // The system keychain when it passed its start-up probe; null: secrets stay in protected
  // files. The host opens it at start and hands it over in the core's configuration.
  store::secrets::SecretStore secret_store;
  // The learner's provider keys (auth.json, or the keychain).
  std::shared_ptr<const store::credentials::ApiKeyStore> api_keys;
  // The learner's ChatGPT sign-in, its live model catalogue and its credential leases; null
  // when it could not be built (or the state was built without an executor): the ChatGPT
  // provider is then not available.
  std::shared_ptr<providers::chatgpt::ChatGptManager> chatgpt;
  // The learner's Claude connection: the pinned program's install and its status. Null only
  // for a state built without an executor.
  std::shared_ptr<providers::connections::ConnectClaudeState> claude;
  // Where turns and background roles get their engines; null only for a state built without
  // an executor and without one in the configuration (tests of other parts).
  std::shared_ptr<const engine::EngineSource> engines;
  std::shared_ptr<store::JobStore> jobs;
  // The running chat turns, their last failures, parked dismissals and compaction marks.
  turns::LiveTurnRegistry live_turns;
  // Cancelled when the core stops: ends the model calls that no learner waits for (titles,
  // subjects, the compaction after a turn), which would otherwise outlive the server.
  base::CancelSignal background_calls;
  // Chats whose system prompt alone was found too large for their model's window; each is
  // logged once per run rather than at every message.
  base::Guarded<ChatIdSet> prompt_over_window_logged;
  // Notes for chats' turns (job results, steering, the probe's hand-off) and the wake tasks
  // that start a turn for them. Its wake tasks run only when the state was built with an
  // executor.
  agents::jobs::JobRegistryPtr job_registry;
  // The background jobs whose tasks run in this process, with their cancellation signals.
  std::shared_ptr<agents::jobs::JobRunner> job_runner;
  // What every background job runs with (job store, settings, engines, the wake of its chat,
  // the running set, search, PDF and the host's renderers). Without an executor (a state built
  // for tests of other parts) no job task runs and turns get no dispatcher.
  std::shared_ptr<const agents::jobs::AgentServices> agent_services;
  // The knowledge-extraction runs, their gates, progress and last failures.
  std::shared_ptr<agents::extraction::ExtractionRegistry> extraction;
  // The one OpenStax reader of the process, made at start (or handed over by the host): its
  // cache serves every turn's book tools. Null only for a state built without an executor.
  std::shared_ptr<corvanel::tools::openstax::OpenStaxReader> openstax_reader;
  // Saves, patches and deletes of the custom endpoint, one at a time (held across a save's
  // probe, so that two saves never interleave their key and section writes).
  base::AsyncMutex custom_endpoint_writes;
  // The knowledge-base MCP integration: its record, token and running server (app/kb/).
  std::shared_ptr<KbIntegration> kb;

  // Opens the stores on the data folder (none touches the disk here); the registries, the
  // engines and the ChatGPT manager are filled in by the state's set-up.
  explicit Services(const ServicesConfig& config);
};

// The settings as they stand now (settings.json re-read on every call; defaults when it is
// missing, unreadable or damaged).
store::settings::SettingsView load_settings(const Services& services);

}  // namespace corvanel::app
