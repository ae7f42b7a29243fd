/*
 * Builds the shared stores from the configuration and reads the settings on demand. The
 * constructor derives the stores' locations from the one data folder and wires stores into the
 * readers that depend on them. load_settings needs just the settings path, not the other members.
 */
#include "app/services.h"

#include "agents/tools/graphmap/graph_map.h"
#include "app/catalog/book_list.h"
#include "app/graph/view_records.h"
#include "app/sessions/lookups.h"
#include "notebook/document_layout.h"
#include "store/attachments/store.h"
#include "store/cram/store.h"
#include "store/credentials/api_keys.h"
#include "store/graph/store.h"
#include "store/job_store.h"
#include "store/paths.h"
#include "store/review/document.h"
#include "store/session/store.h"

namespace corvanel::app {

// Members are initialized in the order the header declares them, whatever the order of this list.
// data_dir has to come before the paths made from it, chats and graph before graph_map and
// node_resolver, and secret_store and settings_path before api_keys; moving a declaration can
// break that.
Services::Services(const ServicesConfig& config)
    : data_dir(config.data_dir),
      settings_path(store::settings_json_path(data_dir)),
      titling(agents::titles::new_titling_state(config.titling_retry_delays, config.titling_enabled)),
      chats(std::make_shared<store::session::ChatStore>(data_dir)),
      attachments(std::make_shared<store::attachments::AttachmentStore>(data_dir)),
      graph(std::make_shared<store::graph::GraphStore>(data_dir)),
      graph_view(new_graph_view_keep()),
      review_fold(new_node_session_fold_keep()),
      notebook_document(notebook::new_notebook_document_keep()),
      graph_map(std::make_shared<agents::graphmap::StoreGraphMap>(graph, agents::graphmap::chat_title_lookup(chats))),
      node_resolver(node_reference_resolver(graph)),
      events(kEventBusCapacity),
      pdf(config.pdf_engine ? config.pdf_engine : corvanel::tools::pdf::new_pdf_engine()),
      cram(std::make_shared<store::CramStore>(data_dir)),
      review(std::make_shared<store::review::ReviewStore>(store::review_json_path(data_dir), config.review_zone)),
      secret_store(config.secret_store),
      api_keys(std::make_shared<const store::credentials::ApiKeyStore>(
          store::credentials::ApiKeyStore(store::auth_json_path(data_dir), settings_path)
              .with_secret_backend(secret_store))),
      jobs(std::make_shared<store::JobStore>(data_dir)),
      openstax_reader(config.openstax_reader) {
  subjecting.infer_subjects = config.subject_inference_enabled;
  // The cache has to exist before load_saved is called through it.
  subjecting.books = std::make_shared<BookCache>();
  subjecting.books->load_saved(store::openstax_books_path(data_dir));
}

// Two calls may see different file contents, so a caller that needs one consistent view should
// keep the returned value.
store::settings::SettingsView load_settings(const Services& services) {
  return store::settings::settings_from_document(store::settings::read_settings_document(services.settings_path));
}

}  // namespace corvanel::app
