/*
 * Checks a requested title or settings object, then applies it to the stored session through one
 * shared helper that locks the chat, reads the record afresh, changes it and saves it. Validation
 * runs before that helper, so a refused request writes nothing. A rename publishes an event once
 * its write has succeeded; a settings change publishes none here and answers what it stored.
 * Settings are replaced as a whole, not merged.
 */
#include "app/sessions/edits.h"

#include "app/event_bus.h"
#include "app/services.h"
#include "app/sessions/actions.h"
#include "app/settings/actions.h"
#include "base/unicode.h"
#include "engine/engine_source.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "store/settings/settings_write.h"
#include "store/thinking_level.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

namespace corvanel::app {

namespace {

using store::session::ModelRef;
using store::session::SessionModelSettings;
using store::session::SessionRecord;

// Only the text of the refusal: thinking_level_from_name decides what is accepted, so a level
// added there has to be added here too.
constexpr std::string_view kSessionLevelNames = "off, minimal, low, medium, high, xhigh, max";

// Under the chat's write lock: a fresh read, the change, the write.
std::expected<void, Refusal> change_stored_session(const Services& services, std::string_view chat_id,
                                                   const std::function<void(SessionRecord&)>& change) {
  // Held until return, so another writer that takes this lock cannot save between the read and the
  // write and have its change overwritten.
  auto lock = services.chats->lock(chat_id);
  auto session = find_session(*services.chats, chat_id);
  if (!session) return std::unexpected(std::move(session.error()));
  change(*session);
  if (auto saved = services.chats->save_session(*session); !saved) return std::unexpected(input_not_saved(saved.error()));
  return {};
}

// A non-object, a missing member and a non-string value all give the empty string, so callers
// cannot tell them apart and need to refuse the empty result themselves.
std::string member_text(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The pointer refers into `models` and is valid only while that vector lives unchanged; null when
// no row has both the same provider and the same id.
const engine::ModelInfo* find_listed_model(const std::vector<engine::ModelInfo>& models, const ModelRef& model) {
  const auto found = std::ranges::find_if(
      models, [&](const engine::ModelInfo& info) { return info.provider == model.provider && info.id == model.id; });
  return found == models.end() ? nullptr : &*found;
}

std::string unknown_model_text(const ModelRef& model, const std::vector<engine::ModelInfo>& models) {
  std::string text = "unknown model " + model.provider + ":" + model.id + "; supported: ";
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (i > 0) text += ", ";
    text += models[i].provider + ":" + models[i].id;
  }
  return text;
}

// The model a session answers with when the request names none: its own, else the settings'
// strong slot when that names a provider and an id.
std::optional<ModelRef> effective_session_model(const Services& services, const SessionRecord& session) {
  if (session.settings && session.settings->model) return session.settings->model;
  const auto settings = load_settings(services);
  if (!settings.strong_slot || !settings.strong_slot->is_object()) return std::nullopt;
  auto slot = store::session::session_model_settings_from_json_value(*settings.strong_slot);
  if (!slot || !slot->model) return std::nullopt;
  // A slot with a blank provider or id counts as no model, so the level is then stored as asked.
  if (base::trim(slot->model->provider).empty() || base::trim(slot->model->id).empty()) return std::nullopt;
  return slot->model;
}

}  // namespace

std::expected<std::string, Refusal> read_session_title(const Json& body) {
  const std::string title = member_text(body, "title");
  // A view into the local `title`, which is why the return copies it into a new string.
  const std::string_view trimmed = base::trim(title);
  if (trimmed.empty()) return std::unexpected(invalid_input("title must be non-empty after trim"));
  return std::string(trimmed);
}

std::expected<void, Refusal> rename_session(const Services& services, std::string_view chat_id,
                                            const std::string& title) {
  auto renamed = change_stored_session(services, chat_id, [&](SessionRecord& session) {
    session.title = title;
    session.title_source = store::session::TitleSource::user;
  });
  if (!renamed) return renamed;
  // The chat's lock was released when the helper returned, so subscribers are not notified under
  // it.
  publish_event(services.events, app_event::ChatsChanged{});
  return {};
}

std::expected<Json, Refusal> change_session_settings(const Services& services, std::string_view chat_id,
                                                     const Json& body) {
  // Read without the lock, for the refusal and the model lookup only. The write below reads again,
  // so a rename saved in between is kept.
  auto session = find_session(*services.chats, chat_id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!body.is_object()) return std::unexpected(invalid_input("the body must be the complete settings object"));
  // Without engines the list is empty, and any model the request names is refused.
  const std::vector<engine::ModelInfo> models =
      services.engines ? services.engines->list_models() : std::vector<engine::ModelInfo>{};

  std::optional<ModelRef> model;
  if (const auto found = body.find("model"); found != body.end() && !found->is_null()) {
    // A model that is not an object, such as "x", becomes an empty provider and id, and is refused
    // unless such a row is listed.
    model = ModelRef{member_text(*found, "provider"), member_text(*found, "id")};
    if (find_listed_model(models, *model) == nullptr) return std::unexpected(invalid_input(unknown_model_text(*model, models)));
  }

  std::optional<std::string> level;
  // A level that is not a string, such as 3, is treated as missing, not refused.
  if (const auto found = body.find("thinkingLevel"); found != body.end() && found->is_string()) {
    const std::string& text = found->get_ref<const std::string&>();
    if (!store::thinking_level_from_name(text)) {
      return std::unexpected(invalid_input("unknown thinking level " + store::settings::quoted_text(text) +
                                           "; supported: " + std::string(kSessionLevelNames)));
    }
    level = text;
    // The level is fitted to the model named in this request first, since that is the one about to
    // be stored. With no model, or one not listed, it stays as asked.
    const std::optional<ModelRef> reference = model ? model : effective_session_model(services, *session);
    if (reference) {
      if (const engine::ModelInfo* row = find_listed_model(models, *reference)) {
        std::vector<std::string> supported;
        for (auto offered : row->thinking_levels) supported.emplace_back(store::thinking_level_name(offered));
        level = nearest_supported_level(*level, supported);
      }
    }
  }

  std::optional<SessionModelSettings> settings;
  // With neither member given this stays empty, and the write below clears the session's stored
  // settings.
  if (model || level) settings = SessionModelSettings{std::move(model), std::move(level), {}};
  auto stored = change_stored_session(services, chat_id,
                                      [&](SessionRecord& record) {
                                        record.settings.reset();  // the extra map copies only by construction
                                        if (settings) record.settings.emplace(*settings);
                                      });
  if (!stored) return std::unexpected(std::move(stored.error()));
  Json answer = Json::object();
  answer["settings"] = store::session::serialize_session_model_settings(settings);
  return answer;
}

}  // namespace corvanel::app
