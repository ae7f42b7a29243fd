/*
 * Builds the settings page's model answer in two stages. build_model_catalog first awaits the
 * ChatGPT and Claude refreshes, then runs assemble_model_catalog on the blocking pool. That order
 * matters: the assembly reads the engine rows and the availability flag that the refreshes update.
 * Settings are read once per assembly, and the role pins, the slots and the custom endpoint's row
 * all derive from that one reading, so they agree with each other.
 */
#include "app/models/catalog.h"

#include "agents/roles/role_model.h"
#include "app/services.h"
#include "app/settings/provider_keys.h"
#include "base/async/runtime.h"
#include "bridge/cli_status.h"
#include "engine/engine_source.h"
#include "engine/model_catalog.h"
#include "providers/chatgpt/catalog.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "providers/connections/connect_claude_state.h"
#include "store/settings/settings_view.h"

#include <array>
#include <string>
#include <utility>
#include <variant>

namespace corvanel::app {

namespace {

using agents::roles::ModelRole;

// The background roles the list shows, in its order.
constexpr std::array kCatalogRoles = {ModelRole::researcher, ModelRole::demo_builder, ModelRole::visual_maker,
                                      ModelRole::extractor, ModelRole::auditor};

// An unset or malformed slot becomes an explicit null, so its key still appears in the answer.
Json slot_ref_or_null(const std::optional<Json>& slot) {
  auto ref = model_ref_json(slot);
  return ref ? std::move(*ref) : Json(nullptr);
}

// The candidates come back as a variant; any alternative other than ChosenModel means the role has
// no model to show, and its pin is null. slotUsed names the tier the choice came from, which may
// help explain a pin.
Json role_pin_json(const store::settings::SettingsView& settings, ModelRole role) {
  const auto choice = agents::roles::role_model_candidates(settings, role);
  const auto* chosen = std::get_if<agents::roles::ChosenModel>(&choice);
  if (chosen == nullptr) return nullptr;
  Json pin = Json::object();
  pin["model"] = Json{{"provider", chosen->model.provider}, {"id", chosen->model.id}};
  pin["thinkingLevel"] =
      chosen->thinking_level ? Json(store::thinking_level_name(*chosen->thinking_level)) : Json(nullptr);
  pin["slotUsed"] = agents::refusal::model_tier_name(chosen->tier);
  return pin;
}

// Checks the type at each step, because the section is raw JSON: a section that is not an object,
// a baseUrl that is not text and {"baseUrl": ""} all answer false. The text is not trimmed, so a
// single space counts as an address.
bool has_custom_base_url(const Json& custom_provider) {
  const Json* base_url = custom_provider.is_object() ? find_member(custom_provider, "baseUrl") : nullptr;
  return base_url != nullptr && base_url->is_string() && !base_url->get_ref<const std::string&>().empty();
}

// keyPresent means "usable" in these rows rather than that a key is stored: callers pass a
// program's availability or an account's readiness. envVar is null in each of them.
Json provider_row(std::string_view id, bool present) {
  Json row = Json::object();
  row["id"] = id;
  row["envVar"] = nullptr;
  row["keyPresent"] = present;
  return row;
}

// Everything after the refreshes: the settings file, the keys (the keychain) and the engine
// source's list all block, so this runs on the blocking pool.
Json assemble_model_catalog(const Services& services) {
  const auto settings = store::settings::settings_from_document(store::settings::read_settings_document(services.settings_path));
  Json rows = Json::array();
  // Without an engine source the answer still carries "models", as an empty array.
  if (services.engines) {
    for (const auto& model : services.engines->list_models()) rows.push_back(engine::model_catalog_row(model));
  }
  Json role_pins = Json::object();
  for (ModelRole role : kCatalogRoles) role_pins[std::string(agents::roles::model_role_name(role))] = role_pin_json(settings, role);
  Json slots = Json::object();
  slots["strong"] = slot_ref_or_null(settings.strong_slot);
  slots["cheap"] = slot_ref_or_null(settings.cheap_slot);
  slots["vision"] = slot_ref_or_null(settings.vision_slot);

  Json providers = model_provider_rows(services);
  // This row is present even without a Claude client, then with keyPresent false; the ChatGPT row
  // below is left out when its manager is missing.
  providers.push_back(provider_row("claude-cli", services.claude != nullptr && services.claude->available()));
  if (services.chatgpt) {
    const bool ready = providers::chatgpt::chatgpt_account_ready(services.chatgpt->chatgpt_account_snapshot());
    providers.push_back(provider_row("chatgpt-subscription", ready));
  }
  if (has_custom_base_url(settings.custom_provider)) {
    Json row = provider_row("openai-compat", true);
    // A list past what is kept says so: the page shows only the first of them.
    if (const auto cut = engine::custom_models_cut(&settings.custom_provider)) {
      row["truncated"] = Json{{"keptModels", cut->kept}, {"totalModels", cut->listed}};
    }
    providers.push_back(std::move(row));
  }

  Json answer = Json::object();
  answer["models"] = std::move(rows);
  // Copies the strong slot, so it must come before slots is moved into the answer below; after the
  // move, this lookup would no longer find the slot.
  answer["defaults"] = slots["strong"];
  answer["rolePins"] = std::move(role_pins);
  answer["slots"] = std::move(slots);
  answer["providers"] = std::move(providers);
  return answer;
}

}  // namespace

// Checks the shape but copies the stored values untouched: {"model": {"provider": "p", "id": "m",
// "x": 1}} keeps "x" and gains a null thinkingLevel. A thinkingLevel of any JSON type passes
// through as stored.
std::optional<Json> model_ref_json(const std::optional<Json>& slot) {
  if (!slot || !slot->is_object()) return std::nullopt;
  const Json* model = find_member(*slot, "model");
  if (model == nullptr || !model->is_object()) return std::nullopt;
  const Json* provider = find_member(*model, "provider");
  const Json* id = find_member(*model, "id");
  if (provider == nullptr || !provider->is_string() || id == nullptr || !id->is_string()) return std::nullopt;
  Json ref = Json::object();
  ref["model"] = *model;
  const Json* level = find_member(*slot, "thinkingLevel");
  ref["thinkingLevel"] = level ? *level : Json(nullptr);
  return ref;
}

boost::asio::awaitable<Json> build_model_catalog(std::shared_ptr<Services> services) {
  // The refresh is skipped unless the account is usable, and its result is dropped, so a refresh
  // that reports failure still lets the list be built.
  if (services->chatgpt && services->chatgpt->chatgpt_account_snapshot().usable) {
    // Its outcome reaches the answer through the engine source's rows.
    auto refresh = providers::chatgpt::refresh_chatgpt_catalog(services->chatgpt);
    (void)co_await std::move(refresh);
  }
  if (services->claude) {
    // The state probe's steps, inline: the availability flag is fresh for the provider rows.
    auto refresh = bridge::probe_claude_cli_state(services->claude);
    co_await std::move(refresh);
  }
  // The closure holds its own shared_ptr, which keeps Services alive for as long as the pool
  // thread dereferences it.
  auto assemble = [services] { return assemble_model_catalog(*services); };
  co_return co_await base::run_blocking(std::move(assemble));
}

}  // namespace corvanel::app
