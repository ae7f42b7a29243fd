/*
 * Turns a resource address into a read of the source, and holds the parts of the knowledge
 * interface that do not depend on where the data is stored. KbSearchKeep lets the searches of one
 * shared map build its index once.
 */
#include "kb/knowledge_source.h"

#include "base/json_record.h"

namespace corvanel::kb {

std::expected<std::optional<std::string>, std::string> read_kb_resource(KnowledgeSourcePtr source, std::string address) {
  if (address == kNotebookResource) {
    auto notebook = source->read_notebook_markdown(std::nullopt);
    if (!notebook) return std::unexpected(std::move(notebook.error()));
    return std::optional<std::string>(std::move(*notebook));
  }
  // The bare prefix with no id behind it fails the size test and ends as "no resource", not as a
  // failure.
  if (address.size() > kSessionResourcePrefix.size() && address.starts_with(kSessionResourcePrefix)) {
    return source->read_session_markdown(std::string_view(address).substr(kSessionResourcePrefix.size()));
  }
  return std::optional<std::string>();
}

KbSearchKeep& KbSearchKeep::operator=(const KbSearchKeep&) {
  std::lock_guard hold(mutex_);
  // The assigned map brings other texts, so an index made before would no longer fit.
  index_.reset();
  return *this;
}

std::shared_ptr<const KbSearchIndex> KbSearchKeep::get(
    const std::function<std::shared_ptr<const KbSearchIndex>()>& make) const {
  // Held while `make` runs, so that simultaneous first searches build one index; `make` must not
  // call get on the same object.
  std::lock_guard hold(mutex_);
  if (!index_) index_ = make();
  return index_;
}

std::expected<std::shared_ptr<const KbKnowledgeMap>, std::string> KnowledgeSource::read_shared_knowledge_map() const {
  auto map = read_knowledge_map();
  if (!map) return std::unexpected(std::move(map.error()));
  return std::make_shared<const KbKnowledgeMap>(std::move(*map));
}

Json kb_message_to_json(const KbMessage& message) { return base::to_json_value(message); }

}  // namespace corvanel::kb
