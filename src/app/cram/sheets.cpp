#include "app/cram/sheets.h"

#include "app/cram/facts.h"
#include "app/events.h"
#include "app/review/knowledge.h"
#include "app/services.h"
#include "app/turns/turn_engine.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/unicode.h"
#include "engine/single_reply.h"
#include "platform/clock.h"
#include "store/cram/store.h"
#include "store/review/scheduler.h"

#include <algorithm>
#include <utility>

namespace corvanel::app {

namespace {

namespace asio = boost::asio;
namespace review = store::review;
namespace cram = agents::cram;

constexpr std::string_view kCramLog = "corvanel_api::cram";
constexpr std::string_view kUnusableAnswer = "the model did not return a usable cram sheet";

Refusal unknown_sheet() { return refuse(RefusalKind::not_found, "not_found", "unknown cram sheet"); }

// Everything the model call needs, prepared on the blocking pool.
struct CramPlan {
  std::optional<std::string> exam_id;
  std::uint8_t minutes = 10;
  std::int64_t now_ms = 0;
  std::vector<std::string> source_node_ids;
  cram::CramInput input;
  std::string title;
  std::string provider;
  engine::EnginePtr engine;
};

// Brings the review state up to date, chooses the facts and opens the model. The facts are
// chosen before the model is resolved, so that an empty scope is told as such even when no
// model is configured.
std::expected<CramPlan, Refusal> plan_cram_build(const Services& services, const std::optional<std::string>& exam_id,
                                                 std::uint8_t minutes, std::int64_t now_ms) {
  auto knowledge = load_review_knowledge(services, store::graph::GraphModelUse::whole);
  if (!knowledge) return std::unexpected(std::move(knowledge.error()));
  auto doc = update_review_and_notify(services, *knowledge, now_ms);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const review::ExamGoal* exam = nullptr;
  if (exam_id) {
    auto found = std::find_if(doc->exams.begin(), doc->exams.end(), [&](const auto& e) { return e.id == *exam_id; });
    if (found == doc->exams.end()) return std::unexpected(refuse(RefusalKind::not_found, "not_found", "unknown exam"));
    exam = &*found;
  }
  const CramCandidates candidates = cram_candidates(*knowledge, *doc, exam);
  const auto picks = store::select_cram_nodes(candidates.candidates, candidates.chains, cram_fact_limit(minutes));
  if (picks.empty()) {
    return std::unexpected(
        refuse(RefusalKind::conflict, "nothing_to_cram", "there are no facts in this scope to cram yet"));
  }
  auto resolved = turns::resolve_turn_engine(services, std::nullopt, /*foreground=*/false);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  CramPlan plan;
  plan.exam_id = exam_id;
  plan.minutes = minutes;
  plan.now_ms = now_ms;
  for (const auto& pick : picks) plan.source_node_ids.push_back(pick.id);
  plan.input = build_cram_input(*knowledge, candidates.candidates, picks, exam, minutes);
  plan.title = cram_sheet_title(exam, now_ms, *services.review->zone);
  plan.provider = resolved->model.provider;
  plan.engine = std::move(resolved->engine);
  return plan;
}

engine::EngineMessage text_message(engine::MessageRole role, std::string text) {
  engine::EngineMessage message;
  message.role = role;
  message.parts.emplace_back(engine::TextPart{std::move(text)});
  return message;
}

void add_call(CramUsageTally& tally, const engine::EngineReply& reply) {
  const auto& usage = reply.usage;
  tally.input_tokens += usage.input_tokens + usage.cache_read_tokens + usage.cache_write_tokens;
  tally.output_tokens += usage.output_tokens;
  if (tally.cost_usd) {
    tally.cost_usd = reply.cost ? std::optional<double>(*tally.cost_usd + static_cast<double>(*reply.cost) / 1e6)
                                : std::nullopt;
  }
  ++tally.calls;
}

struct CramWriting {
  std::optional<cram::CramAnswer> answer;  // none: failed, with the reason
  std::string failure;
  bool trimmed = false;
};

// At most two calls: the second after an answer that did not read or ran over the cap; an
// over-long second answer is cut to the cap.
asio::awaitable<CramWriting> write_cram_answer(const Services& services, const CramPlan& plan,
                                               const std::string& sheet_id, CramUsageTally& tally) {
  const std::size_t cap = cram::cram_word_cap(plan.minutes);
  const std::string system = cram::cram_system_prompt(plan.minutes, cap);
  const cram::KnownIds known = cram::known_fact_ids(plan.input);
  std::vector<engine::EngineMessage> conversation;
  conversation.push_back(text_message(engine::MessageRole::user, cram::cram_user_message(plan.input)));
  CramWriting writing;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    engine::EngineRequest request;
    request.model = plan.engine->describe().model;
    request.messages = conversation;
    request.system = system;
    request.chat_id = sheet_id;
    engine::ReplyBounds bounds{kCramCallLimit, services.background_calls};
    auto reply = co_await engine::run_to_reply(*plan.engine, std::move(request), std::move(bounds));
    if (!reply) {
      writing.failure = reply.error();
      co_return writing;
    }
    add_call(tally, *reply);
    std::string text = engine::reply_text(*reply);
    auto answer = cram::parse_cram_answer(text, known);
    if (!answer) {
      if (attempt == 2) break;
      conversation.push_back(text_message(engine::MessageRole::assistant, std::move(text)));
      conversation.push_back(text_message(engine::MessageRole::user, std::string(cram::kCramRetryUnusable)));
      continue;
    }
    const std::size_t words = cram::sheet_word_total(answer->sections);
    if (words <= cap) {
      writing.answer = std::move(answer);
      co_return writing;
    }
    if (attempt == 1) {
      conversation.push_back(text_message(engine::MessageRole::assistant, std::move(text)));
      conversation.push_back(text_message(engine::MessageRole::user, cram::cram_retry_over_cap(words, cap)));
      continue;
    }
    auto kept = cram::enforce_word_cap(std::move(answer->sections), cap);
    if (kept.empty()) break;
    answer->sections = std::move(kept);
    writing.answer = std::move(answer);
    writing.trimmed = true;
    co_return writing;
  }
  writing.failure = std::string(kUnusableAnswer);
  co_return writing;
}

std::optional<std::string> subscription_of(std::string_view provider) {
  if (provider == "claude-cli") return "Claude CLI";
  if (provider == "chatgpt-subscription") return "ChatGPT";
  return std::nullopt;
}

store::CramSheet sheet_of(const CramPlan& plan, std::string id, cram::CramAnswer answer, const CramUsageTally& tally) {
  store::CramSheet sheet;
  sheet.id = std::move(id);
  sheet.exam_id = plan.exam_id;
  sheet.title = plan.title;
  sheet.minutes = plan.minutes;
  sheet.created_at = review::format_iso_ms(plan.now_ms);
  sheet.sheet_markdown = cram::render_sheet_markdown(plan.title, answer.sections);
  for (auto& section : answer.sections) {
    sheet.sections.push_back(store::CramSection{std::move(section.heading), std::move(section.node_ids)});
  }
  std::vector<store::DrillItem> drill;
  for (auto& item : answer.drill) {
    drill.push_back(store::DrillItem{"", std::move(item.node_id), std::move(item.prompt), std::move(item.answer)});
  }
  sheet.drill = store::number_drill_items(std::move(drill));
  sheet.usage.input_tokens = tally.input_tokens;
  sheet.usage.output_tokens = tally.output_tokens;
  sheet.usage.cost_usd = tally.cost_usd;
  if (!tally.cost_usd) sheet.usage.subscription = subscription_of(plan.provider);
  sheet.source_node_ids = plan.source_node_ids;
  return sheet;
}

}  // namespace

asio::awaitable<std::expected<Json, Refusal>> create_cram_sheet(std::shared_ptr<Services> services, Json body) {
  auto exam_id = read_exam_id(body);
  if (!exam_id) co_return std::unexpected(std::move(exam_id.error()));
  auto minutes = read_cram_minutes(body);
  if (!minutes) co_return std::unexpected(std::move(minutes.error()));
  const auto now_ms = platform::unix_millis_now_signed();

  auto plan_build = [services, exam_id = std::move(*exam_id), minutes = *minutes, now_ms] {
    return plan_cram_build(*services, exam_id, minutes, now_ms);
  };
  auto plan = co_await base::run_blocking(std::move(plan_build));
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  const std::string sheet_id = base::new_id("cram");
  CramUsageTally tally;
  CramWriting writing = co_await write_cram_answer(*services, *plan, sheet_id, tally);
  if (!writing.answer) {
    log::info(kCramLog, "cram sheet generation failed: {} calls={} input_tokens={} output_tokens={}", writing.failure,
              tally.calls, tally.input_tokens, tally.output_tokens);
    Refusal failed = refuse(RefusalKind::upstream_failure, "cram_failed",
                            "the cram sheet could not be written: " + writing.failure);
    failed.extra["usage"] = cram_usage_json(tally);
    co_return std::unexpected(std::move(failed));
  }
  if (writing.trimmed) log::info(kCramLog, "cram sheet trimmed to the word cap after the retry sheet={}", sheet_id);

  store::CramSheet sheet = sheet_of(*plan, sheet_id, std::move(*writing.answer), tally);
  Json answer = store::cram_sheet_to_json(sheet);
  auto save = [cram_store = services->cram, sheet = std::move(sheet)] { return store::save_cram_sheet(*cram_store, sheet); };
  auto saved = co_await base::run_blocking(std::move(save));
  if (!saved) co_return std::unexpected(input_not_saved(std::move(saved.error())));
  publish_event(services->events, app_event::ReviewChanged{});
  co_return answer;
}

Json list_cram_sheets_json(store::CramStore& store) {
  Json sheets = Json::array();
  for (const auto& sheet : store::list_cram_sheets(store)) sheets.push_back(store::cram_sheet_summary_json(sheet));
  Json answer = Json::object();
  answer["sheets"] = std::move(sheets);
  return answer;
}

std::expected<Json, Refusal> get_cram_sheet_json(store::CramStore& store, std::string_view id) {
  auto sheet = store::get_cram_sheet(store, id);
  if (!sheet) return std::unexpected(unknown_sheet());
  return store::cram_sheet_to_json(*sheet);
}

std::expected<void, Refusal> delete_cram_sheet(const Services& services, std::string_view id) {
  auto removed = store::delete_cram_sheet(*services.cram, id);
  if (!removed) return std::unexpected(input_not_saved(std::move(removed.error())));
  if (!*removed) return std::unexpected(unknown_sheet());
  publish_event(services.events, app_event::ReviewChanged{});
  return {};
}

std::expected<std::vector<DrillResult>, Refusal> read_drill_results(const Json& body) {
  const Refusal malformed = invalid_input("results must be a list of {drillId: string, gotIt: boolean}");
  if (!body.is_object()) return std::unexpected(malformed);
  auto results = body.find("results");
  if (results == body.end() || !results->is_array()) return std::unexpected(malformed);
  std::vector<DrillResult> read;
  for (const auto& element : *results) {
    if (!element.is_object()) return std::unexpected(malformed);
    auto drill_id = element.find("drillId");
    auto got_it = element.find("gotIt");
    if (drill_id == element.end() || !drill_id->is_string()) return std::unexpected(malformed);
    if (got_it == element.end() || !got_it->is_boolean()) return std::unexpected(malformed);
    std::string trimmed(base::trim(drill_id->get_ref<const std::string&>()));
    if (trimmed.empty()) return std::unexpected(malformed);
    read.push_back(DrillResult{std::move(trimmed), got_it->get<bool>()});
  }
  return read;
}

namespace {

// A drill answered for the first time, as the sheet will keep it.
struct TakenDrill {
  review::MissedDrill drill;
  bool got_it = false;
};

// Records each missed drill, in one review-store transaction. A drill whose miss review.json
// records already was answered before a cut left the sheet without its result: its answer
// becomes that miss, and nothing is recorded again. The number recorded.
std::expected<std::size_t, Refusal> grade_drills(review::ReviewStore& store, std::vector<TakenDrill>& taken,
                                                 std::int64_t now_ms, std::string_view sheet_id) {
  std::size_t recorded = 0;
  std::vector<bool> graded_before(taken.size());
  auto written = review::update_review_doc(store, [&](review::ReviewDoc& doc) {
    recorded = 0;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const review::MissedDrill& drill = taken[i].drill;
      const std::string key = "cram:" + std::string(sheet_id) + ":" + drill.drill_id;
      const auto found = doc.nodes.find(drill.node_id);
      graded_before[i] = found != doc.nodes.end() &&
                         std::ranges::any_of(found->second.history, [&](const auto& entry) { return entry.key == key; });
      if (graded_before[i] || taken[i].got_it) continue;
      auto& item = review::item_for_grading(doc, drill.node_id, 1, review::SeededKind::fresh, now_ms);
      if (review::record_review_grade(item, review::ReviewGrade::miss, 1, now_ms, key)) ++recorded;
    }
    return true;
  });
  if (!written) return std::unexpected(input_not_saved(std::move(written.error())));
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (graded_before[i]) taken[i].got_it = false;
  }
  return recorded;
}

}  // namespace

std::expected<std::size_t, Refusal> apply_drill_results(review::ReviewStore& store,
                                                        const std::vector<review::MissedDrill>& missed,
                                                        std::int64_t now_ms, std::string_view sheet_id) {
  std::vector<TakenDrill> taken;
  for (const auto& miss : missed) taken.push_back({miss, false});
  return grade_drills(store, taken, now_ms, sheet_id);
}

std::expected<std::size_t, Refusal> record_cram_drill(const Services& services, std::string_view sheet_id,
                                                      const Json& body, std::int64_t now_ms) {
  auto results = read_drill_results(body);
  if (!results) return std::unexpected(std::move(results.error()));
  auto held = store::lock_cram_store(*services.cram);
  auto sheet = store::load_cram_sheet_locked(held, sheet_id);
  if (!sheet) return std::unexpected(unknown_sheet());
  std::vector<TakenDrill> taken;
  for (const auto& result : *results) {
    if (sheet->drill_results.contains(result.drill_id)) continue;
    auto drilled = review::missed_drill_node(sheet->drill, result.drill_id);
    if (!drilled) continue;
    sheet->drill_results.emplace(result.drill_id, result.got_it);
    taken.push_back({std::move(*drilled), result.got_it});
  }
  if (taken.empty()) return 0;
  // The grades go first, then the sheet: a cut in between is recognised when the drill is
  // answered again.
  auto recorded = grade_drills(*services.review, taken, now_ms, sheet->id);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  for (const TakenDrill& drill : taken) sheet->drill_results[drill.drill.drill_id] = drill.got_it;
  auto written = store::write_cram_sheet_locked(held, *sheet);
  if (!written) return std::unexpected(input_not_saved(std::move(written.error())));
  publish_event(services.events, app_event::ReviewChanged{});
  return *recorded;
}

}  // namespace corvanel::app
