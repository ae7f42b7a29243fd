/*
 * Lists, creates and opens sessions, and builds the JSON that shows them. Creation goes from the
 * request body through read_new_chat_request to create_session, which saves the record before it
 * announces the change. Opening loads the record, starts titling and builds the view from the
 * record already in hand, adding cost, live turn state and coverage. Listing builds one row per
 * readable session and sorts them at the end. Failures travel as Refusal values, while unreadable
 * coverage or chain files merely leave their part empty.
 */
#include "app/sessions/actions.h"

#include "agents/extraction/registry.h"
#include "app/attachments/read.h"
#include "app/event_bus.h"
#include "app/list_orders.h"
#include "app/services.h"
#include "app/sessions/records.h"
#include "app/sessions/titling.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/unicode.h"
#include "engine/engine_source.h"
#include "store/graph/files.h"
#include "store/graph/store.h"
#include "store/learning/open_response.h"
#include "store/learning/transcript_state.h"
#include "store/session/coverage.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "store/session/transcript_measures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace corvanel::app {

namespace {

// A load's absent record or failure as the lookup's refusal.
Refusal session_lookup_refusal(const store::StoreError* failure) {
  // A null failure means the load itself worked but held no record. It gets the same answer as an
  // error that names no stored file, so both read as an unknown session and not as a storage
  // fault.
  if (failure == nullptr || names_no_stored_file(*failure)) {
    return refuse(RefusalKind::not_found, "not_found", "unknown session");
  }
  return store_failure("the session could not be read", *failure);
}

}  // namespace

std::expected<store::session::SessionRecord, Refusal> find_session(const store::session::ChatStore& chats,
                                                                  std::string_view chat_id) {
  auto loaded = chats.load_session(chat_id);
  if (loaded && *loaded) return std::move(**loaded);
  // The pointer refers into `loaded`, which outlives the call, so the error is not copied here.
  return std::unexpected(session_lookup_refusal(loaded ? nullptr : &loaded.error()));
}

std::expected<store::session::SessionSnapshot, Refusal> find_session_snapshot(const store::session::ChatStore& chats,
                                                                             std::string_view chat_id) {
  auto loaded = chats.load_session_snapshot(chat_id);
  if (loaded && *loaded) return std::move(**loaded);
  return std::unexpected(session_lookup_refusal(loaded ? nullptr : &loaded.error()));
}

namespace {

using store::session::SessionRecord;

constexpr std::string_view kSessionsLog = "corvanel_api::routes::chats";
// Indexed by the number of the phase that classify_session_phase returns, so the order must follow
// that enum. A phase beyond the fourth makes the at() call in session_list_row throw.
constexpr std::array<std::string_view, 4> kPhaseNames = {"probe", "plan", "teach", "practice"};
// A selection on the knowledge map sends at most this many propositions into the note.
constexpr std::size_t kMaxPickedPropositions = 64;

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool listed_as_practice(const SessionRecord& record) { return record.kind == "practice"; }

// --- the session list ---

}  // namespace

std::expected<std::vector<Json>, Refusal> list_sessions(const Services& state) {
  auto ids = state.chats->list_session_ids();
  if (!ids) return std::unexpected(store_failure(kSessionsUnlisted, ids.error()));
  std::vector<Json> rows;
  for (const auto& id : *ids) {
    auto loaded = state.chats->load_session(id);
    if (!loaded) {
      // One damaged file must not hide the other sessions.
      log::warn(kSessionsLog, "session row dropped from list chat={} error={}", id, loaded.error().text());
      continue;
    }
    // An id whose chat has no record by now is passed over without a warning; only a failed load
    // is logged.
    if (*loaded) rows.push_back(session_list_row(**loaded, state.live_turns));
  }
  sort_session_rows(rows);
  return rows;
}

// --- session creation ---


NewChatRequest read_new_chat_request(const Json& body) {
  NewChatRequest request;
  auto member = [&](std::string_view key) { return find_member(body, key); };
  const Json* title = member("title");
  // A title that is missing or not a string counts as empty text, and an empty result then becomes
  // "untitled". Wrong types in the body are tolerated throughout this method, never refused.
  request.title = store::session::title_from_text(title && title->is_string() ? title->get_ref<const std::string&>() : "");
  if (request.title.empty()) request.title = "untitled";
  const Json* kind = member("kind");
  request.practice = kind && kind->is_string() && kind->get_ref<const std::string&>() == "practice";

  const Json* context = member("graphContext");
  // Title and kind are already set, so a missing or malformed context still gives a usable request
  // with nothing picked.
  if (!context || !context->is_object()) return request;
  auto propositions = context->find("propositions");
  if (propositions == context->end() || !propositions->is_array()) return request;
  std::size_t examined = 0;
  for (const Json& element : *propositions) {
    // The limit counts the elements looked at, not those kept, which bounds the work on a long
    // array. If the first 64 elements are malformed, a good 65th is not reached and nothing is
    // picked.
    if (examined++ == kMaxPickedPropositions) break;
    if (!element.is_object()) continue;
    auto id = element.find("id");
    auto name = element.find("name");
    auto statement = element.find("statement");
    if (id == element.end() || name == element.end() || statement == element.end()) continue;
    if (!id->is_string() || !name->is_string() || !statement->is_string()) continue;
    if (base::trim(id->get_ref<const std::string&>()).empty()) continue;
    // Kept as sent: the id is not trimmed.
    request.picked.push_back({id->get<std::string>(), name->get<std::string>(), statement->get<std::string>()});
  }
  return request;
}

namespace {

// The entails chains among the picked propositions, premises and conclusion by name. An
// unreadable chain file gives none.
std::vector<agents::steer::ContextChain> chains_among(const store::graph::GraphStore& graph,
                                                      const std::vector<agents::steer::ContextProposition>& picked) {
  std::unordered_map<std::string, std::string> names;
  for (const auto& proposition : picked) names[proposition.id] = proposition.name;  // the last name given wins
  std::vector<agents::steer::ContextChain> chains;
  auto lines = store::graph::read_chain_lines(graph);
  if (!lines) return chains;
  for (const auto& chain : lines->records) {
    if (chain.relation != store::graph::ChainRelation::entails || !names.contains(chain.conclusion)) continue;
    // A chain counts only when its conclusion and all its premises were picked. With A and B
    // picked, "A entails B" is kept, but "A and C entail B" is dropped. A chain without premises
    // passes this test.
    if (!std::ranges::all_of(chain.premises, [&](const std::string& id) { return names.contains(id); })) continue;
    agents::steer::ContextChain entry;
    for (const auto& premise : chain.premises) entry.premises.push_back(names.at(premise));
    entry.conclusion = names.at(chain.conclusion);
    chains.push_back(std::move(entry));
  }
  return chains;
}

}  // namespace

std::expected<SessionRecord, Refusal> create_session(Services& state, const NewChatRequest& request) {
  // One stamp serves both the record and its context note, so the two agree exactly.
  const std::string now = base::now_iso_timestamp();
  SessionRecord record = new_session_record(base::new_id("chat"), request.title, now);
  if (request.practice) record.kind = "practice";
  record.settings = new_chat_model_settings(load_settings(state));
  // Without picked propositions the session starts with no messages, and the chain file is not
  // read.
  if (!request.picked.empty()) {
    auto chains = chains_among(*state.graph, request.picked);
    record.messages.emplace_back(agents::steer::session_context_note(base::new_id("msg"), request.picked, chains, now));
  }
  // The event goes out only after the save succeeded, so listeners that reload the list can find
  // the new session, and a failed save announces nothing.
  if (auto saved = state.chats->save_session(record); !saved) return std::unexpected(input_not_saved(saved.error()));
  publish_event(state.events, app_event::ChatsChanged{});
  return record;
}

// --- session read ---

namespace {

Json session_view(const Services& state, const SessionRecord& record) {
  // The removals below work on a copy. Pricing and coverage further down use the untouched
  // `record`, so what is hidden from the view does not alter them.
  SessionRecord shown = record;
  // The model answers stay private until the grade reveals them; the file keeps them.
  store::learning::strip_model_answers(shown);
  if (state.attachments) leave_out_attachments_being_removed(*state.attachments, shown);
  // A member this build cannot read shows as no attachment; the file keeps it.
  shown.attachments.unread.reset();
  // The copy must be finished before this point, because anything removed later would already be
  // in the JSON.
  Json view = store::session::session_record_to_json_value(shown);
  const auto models = state.engines ? state.engines->list_models() : std::vector<engine::ModelInfo>{};
  view["pricing"] = session_pricing(models, record);
  view["turnInFlight"] = state.live_turns.is_turn_running(record.id);
  // The member is present only when a failure is on hand; it is not sent as null.
  if (auto failure = state.live_turns.last_turn_failure(record.id)) view["turnError"] = std::move(*failure);
  view["compacting"] = state.live_turns.is_compacting(record.id);
  view["coverage"] = session_coverage(state, record);
  // The view reads these members whether or not the record holds them.
  if (!view.contains("subject")) view["subject"] = nullptr;
  if (!view.contains("annotations")) view["annotations"] = Json::array();
  if (!view.contains("attachments")) view["attachments"] = Json::array();
  if (!view.contains("attachmentsBytes")) view["attachmentsBytes"] = 0;
  return view;
}

// Whole micro-dollars of one step at the row's per-million prices, halves away from zero.
std::uint64_t step_micro_dollars(const store::session::CallUsage& step, const engine::ModelPricing& prices) {
  auto count = [](const std::optional<std::uint64_t>& n) { return static_cast<double>(n.value_or(0)); };
  const double raw = count(step.input_tokens) * prices.input + count(step.output_tokens) * prices.output +
                     count(step.cache_read_tokens) * prices.cache_read +
                     count(step.cache_write_tokens) * prices.cache_write;
  // Tokens times dollars per million tokens already gives micro-dollars; the division and
  // multiplication pass through dollars and back. For example, 1,200 input tokens at a price of 3
  // give 3,600 micro-dollars, and 3 tokens at 0.25 give 0.75, which rounds to 1.
  const double micro = std::round(raw / 1'000'000.0 * 1'000'000.0);
  // Written as a negated comparison so that NaN also ends here, along with zero and negative
  // amounts.
  if (!(micro > 0)) return 0;
  // As a double this literal is 2 to the power 64, the first value too large for the result type.
  // Casting it or anything above would be undefined, so the amount is capped first.
  if (micro >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micro);
}

}  // namespace

Json session_list_row(const SessionRecord& record, const turns::LiveTurnRegistry& live_turns) {
  const bool practice = listed_as_practice(record);
  Json row = Json::object();
  row["id"] = record.id;
  row["title"] = record.title;
  row["createdAt"] = text_or_null(record.created_at);
  row["updatedAt"] = text_or_null(record.updated_at);
  row["kind"] = practice ? "practice" : "teach";
  row["messageCount"] = record.messages.size();
  row["phase"] = kPhaseNames.at(static_cast<std::size_t>(store::learning::classify_session_phase(record)));
  row["pendingQuestion"] = store::learning::pending_learner_question(record).has_value();
  // The practice test comes first, so a teaching session reports false without looking for a
  // problem.
  row["pendingProblem"] = practice && store::learning::current_practice_problem(record).has_value();
  row["settings"] = store::session::serialize_session_model_settings(record.settings);
  row["busy"] = live_turns.is_turn_running(record.id);
  row["compacting"] = live_turns.is_compacting(record.id);
  row["attachmentsBytes"] = record.attachments_bytes;
  return row;
}

Json session_pricing(const std::vector<engine::ModelInfo>& models, const SessionRecord& record) {
  double total = 0.0;
  std::uint64_t unpriced = 0;
  for (const auto& turn : record.turns) {
    const engine::ModelInfo* row = nullptr;
    if (turn.model) {
      const std::string& model = *turn.model;
      // The model reads as provider and id, split at the first colon, so an id may hold colons
      // itself: "a:b:c" gives provider "a" and id "b:c". Without a colon no row is found.
      if (const auto colon = model.find(':'); colon != std::string::npos) {
        const std::string_view provider = std::string_view(model).substr(0, colon);
        const std::string_view id = std::string_view(model).substr(colon + 1);
        auto found = std::ranges::find_if(models, [&](const engine::ModelInfo& m) { return m.provider == provider && m.id == id; });
        if (found != models.end()) row = &*found;
      }
    }
    // Four cases end here: no model on the turn, no colon in it, no matching row, or a row without
    // prices. Such a turn adds nothing to the total but still counts in "turns", so a non-zero
    // "unpricedTurns" marks the total as partial.
    if (row == nullptr || !row->pricing) {
      ++unpriced;
      continue;
    }
    // Each step is rounded to whole micro-dollars before it is added. Two steps worth 0.4
    // micro-dollars each therefore add 0, not 1.
    for (const auto& step : turn.steps) total += static_cast<double>(step_micro_dollars(step, *row->pricing)) / 1'000'000.0;
  }
  Json pricing = Json::object();
  pricing["totalUsd"] = total;
  pricing["turns"] = record.turns.size();
  pricing["unpricedTurns"] = unpriced;
  return pricing;
}

Json session_coverage(const Services& state, const SessionRecord& record) {
  std::vector<store::graph::CoverageRow> rows;
  if (auto read = store::graph::read_coverage_rows(*state.graph)) rows = std::move(read->records);
  const auto units = store::session::all_coverage_units(record);
  const auto uncovered = store::session::messages_outside_coverage(record, rows);
  std::unordered_set<std::string_view> uncovered_fps;
  std::uint64_t uncovered_tokens = 0;
  for (const auto& unit : uncovered) {
    // The set holds views of the fingerprints, so `uncovered` must stay alive and unchanged until
    // the covered tokens are summed.
    uncovered_fps.insert(unit.fingerprint);
    uncovered_tokens += unit.tokens;
  }
  std::uint64_t covered_tokens = 0;
  for (const auto& unit : units) {
    if (!uncovered_fps.contains(unit.fingerprint)) covered_tokens += unit.tokens;
  }
  Json last_folded = nullptr;
  for (const auto& row : rows) {
    if (row.chat_id != record.id) continue;
    // The stamps are compared as text, which gives time order as long as they share one
    // fixed-width format. The null test must come first, since get_ref on a null value would
    // throw.
    if (last_folded.is_null() || row.folded_at > last_folded.get_ref<const std::string&>()) last_folded = row.folded_at;
  }
  Json coverage = Json::object();
  coverage["totalMessages"] = units.size();
  // This subtraction is unsigned and relies on the uncovered units being a part of all units.
  coverage["coveredCount"] = units.size() - uncovered.size();
  coverage["uncoveredCount"] = uncovered.size();
  coverage["coveredTokens"] = covered_tokens;
  coverage["uncoveredTokens"] = uncovered_tokens;
  coverage["running"] = state.extraction && agents::extraction::extraction_running(*state.extraction, record.id);
  coverage["lastFoldedAt"] = std::move(last_folded);
  Json last_error = nullptr;
  // Without an extraction service, "running" is false and "lastError" stays null.
  if (state.extraction) {
    if (auto failure = agents::extraction::last_failure(*state.extraction, record.id)) {
      last_error = Json::object();
      last_error["at"] = failure->at;
      last_error["message"] = failure->message;
      last_error["code"] = text_or_null(failure->code);
    }
  }
  coverage["lastError"] = std::move(last_error);
  return coverage;
}


std::expected<Json, Refusal> open_session(const std::shared_ptr<Services>& services, std::string_view chat_id,
                                          const boost::asio::any_io_executor& executor) {
  auto record = find_session(*services->chats, chat_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // Opening a session gives a title that still comes from the prompt its chance.
  spawn_session_titling(services, chat_id, executor);
  return session_view(*services, *record);
}

}  // namespace corvanel::app
