/*
 * Resumes or creates a review sitting and launches the first turn of a new one.
 * start_review_session reads the request, then runs the blocking part on the pool: knowledge and
 * engine are loaded first, and open_review_sitting decides inside the review store's update
 * callback. That callback finds an open sitting, or filters and orders the due propositions, saves
 * a chat and records it as open. The result is a variant, and a new sitting alone goes on to claim
 * and spawn a live turn.
 */
#include "app/review/session_start.h"

#include "app/chat/input.h"
#include "app/event_bus.h"
#include "app/review/overview.h"
#include "app/services.h"
#include "app/sessions/records.h"
#include "app/turns/turn_task.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "base/unicode.h"
#include "store/review/queue.h"
#include "store/review/scheduler.h"
#include "store/session/store.h"
#include "platform/clock.h"

#include <limits>
#include <utility>

namespace corvanel::app {
namespace {

namespace asio = boost::asio;
namespace review = store::review;

// The subtraction can overflow upwards only when b is negative and downwards only when it is not,
// so the sign of b picks the limit. With a = 5 and b = the int64 minimum the result is the int64
// maximum, not a wrapped negative number.
std::int64_t saturating_difference(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The due propositions (those the exam covers, with one), as the queue orders them.
std::vector<review::ReviewCandidate> due_review_candidates(const ReviewKnowledge& knowledge,
                                                           const review::ReviewContext& cx,
                                                           const review::ExamGoal* exam) {
  std::vector<review::ReviewCandidate> candidates;
  const store::graph::GraphModel& graph = *knowledge.graph;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const store::graph::GraphNode& node = graph.nodes[i];
    if (!review::exam_covers_node(exam, node)) continue;
    const review::NodeDue due = node_due_with_activity(knowledge, cx, i);
    // A due time equal to now counts as due: with now 1000, an item due at 1000 enters with
    // overdue 0 and one due at 1001 is left out.
    if (!due.has_item || due.due_ms > cx.now_ms) continue;
    candidates.push_back(review::ReviewCandidate{
        .id = node.id,
        .discipline = node.discipline,
        .overdue_ms = saturating_difference(cx.now_ms, due.due_ms),
        .count = graph.depth[i],
        .priority = knowledge.marks_of(i).exam > 0,
    });
  }
  return candidates;
}

std::vector<review::ReviewEdge> premise_edges(const store::graph::GraphModel& graph) {
  std::vector<review::ReviewEdge> edges;
  edges.reserve(graph.entailment_edges.size());
  for (const store::graph::GraphEdge& edge : graph.entailment_edges) {
    edges.push_back({graph.id(edge.from), graph.id(edge.to)});
  }
  return edges;
}

// Takes the start by value so that the coroutine frame owns it; the request that spawned it may
// have answered long before the turn ends.
asio::awaitable<void> run_detached_review_turn(turns::TurnStart start) {
  (void)co_await turns::run_turn_task(std::move(start));
}

}  // namespace

std::expected<std::optional<std::string>, Refusal> read_review_exam_id(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto member = body.find("examId");
  if (member == body.end() || member->is_null()) return std::nullopt;
  if (member->is_string()) {
    std::string id(base::trim(member->get_ref<const std::string&>()));
    // A blank text falls through to the same refusal as a number or a list, so it is not read as
    // "no exam".
    if (!id.empty()) return id;
  }
  return std::unexpected(invalid_input("examId must be a string when given"));
}

PreparedReviewEngine prepare_review_engine(const Services& services) {
  auto model_settings = new_chat_model_settings(load_settings(services));
  auto engine = turns::resolve_turn_engine(services, model_settings, true);
  // A failed resolution is carried along as a value and not returned here, since a resumed sitting
  // has no use for an engine.
  return PreparedReviewEngine{std::move(model_settings), std::move(engine)};
}

store::session::SessionRecord new_review_session(std::vector<std::string> node_ids, const review::ExamGoal* exam,
                                                 std::int64_t now_ms, const review::ZoneSource& zone,
                                                 std::optional<store::session::SessionModelSettings> model_settings) {
  // One string dates the session, the sitting and the opening message, so the three agree exactly.
  const std::string created = review::format_iso_ms(now_ms);
  const std::string date = review::format_short_date(now_ms, zone);
  std::string title = "Review \u2014 ";
  if (exam != nullptr) title += exam->name + " \u2014 ";
  title += date;
  store::session::SessionRecord record = new_review_session_record(base::new_id("chat"), std::move(title), created);
  record.kind = "practice";
  record.settings = std::move(model_settings);
  review::ExamSitting sitting;
  sitting.node_ids = std::move(node_ids);
  if (exam != nullptr) sitting.exam_id = exam->id;
  sitting.started_at = created;
  record.review = base::KnownOrRaw<review::ExamSitting>(std::move(sitting));
  store::session::UserMessage opening;
  opening.id = base::new_id("msg");
  opening.content = "Start my review";
  opening.timestamp = created;
  record.messages.emplace_back(std::move(opening));
  return record;
}

std::expected<OpenedSitting, Refusal> open_review_sitting(const Services& services, const ReviewKnowledge& knowledge,
                                                          std::int64_t now_ms,
                                                          const std::optional<std::string>& exam_id,
                                                          PreparedReviewEngine prepared) {
  review::ReviewStore& store = *services.review;
  // The callback returns just whether to write, so its outcome leaves through these two variables:
  // a path that returns false fills refused, one that returns true fills chosen.
  std::optional<Refusal> refused;
  std::optional<std::variant<ResumedSitting, NewSitting>> chosen;
  const std::vector<review::ReviewSeedNode> seeds = review_seed_rows(knowledge);

  auto changed = review::update_review_doc(store, [&](review::ReviewDoc& doc) {
    (void)review::seed_review_items(doc, seeds, now_ms, *store.zone);
    // Looked up before the exam, the queue and the engine, so an unfinished sitting is handed back
    // even when the request names an unknown exam or no engine resolves.
    if (auto open = find_open_sitting(*services.chats, doc, knowledge, now_ms, *store.zone)) {
      chosen = ResumedSitting{std::move(open->chat_id), std::move(open->node_ids)};
      // True although no sitting is made, so that items seeded above are kept.
      return true;
    }
    const review::ExamGoal* exam = nullptr;
    if (exam_id) {
      const auto found = std::ranges::find(doc.exams, *exam_id, &review::ExamGoal::id);
      if (found == doc.exams.end()) {
        refused = refuse(RefusalKind::not_found, "not_found", "unknown exam");
        return false;
      }
      // Points into doc.exams, so it is good only inside this callback and while that list is not
      // changed.
      exam = &*found;
    }
    const review::ReviewContext cx{doc, now_ms, *store.zone};
    const std::vector<review::ReviewCandidate> candidates = due_review_candidates(knowledge, cx, exam);
    const std::vector<review::ReviewEdge> edges = premise_edges(*knowledge.graph);
    std::vector<std::string> picked = review::order_review_queue(candidates, edges, kReviewSittingSize);
    if (picked.empty()) {
      refused = refuse(RefusalKind::conflict, "nothing_due", "nothing is due for review right now");
      return false;
    }
    // picked is copied because the NewSitting below needs it too, while the model settings are
    // moved out, which counts on this callback running once.
    store::session::SessionRecord session =
        new_review_session(picked, exam, now_ms, *store.zone, std::move(prepared.model_settings));
    // Tested after the exam and the queue, so their refusals are answered ahead of an engine
    // problem, and before the save, so that this refusal leaves no chat behind.
    if (!prepared.engine) {
      refused = std::move(prepared.engine.error());
      return false;
    }
    // The chat is saved before the document names it; a failed save then leaves no open session
    // that points to a missing chat.
    if (auto saved = services.chats->save_session(session); !saved) {
      refused = input_not_saved(std::move(saved.error()));
      return false;
    }
    doc.open_session = review::OpenReviewSession{session.id, review::format_iso_ms(now_ms), {}};
    chosen = NewSitting{std::move(session), std::move(picked), std::move(*prepared.engine)};
    return true;
  });
  if (refused) return std::unexpected(std::move(*refused));
  if (!changed) return std::unexpected(input_not_saved(std::move(changed.error())));
  return OpenedSitting{std::move(*chosen), *changed};
}

asio::awaitable<std::expected<ReviewSessionStarted, Refusal>> start_review_session(std::shared_ptr<Services> services,
                                                                                   Json body) {
  auto exam_id = read_review_exam_id(body);
  if (!exam_id) co_return std::unexpected(std::move(exam_id.error()));
  // One clock reading serves the whole start, so the due checks, the dates and the title cannot
  // fall on two sides of midnight.
  const std::int64_t now = platform::unix_millis_now_signed();
  auto open = [services, now, exam_id = std::move(*exam_id)]() -> std::expected<OpenedSitting, Refusal> {
    auto knowledge = load_review_knowledge(*services);
    if (!knowledge) return std::unexpected(std::move(knowledge.error()));
    // Resolved outside the store's lock; used only when a new sitting is made.
    PreparedReviewEngine prepared = prepare_review_engine(*services);
    return open_review_sitting(*services, *knowledge, now, exam_id, std::move(prepared));
  };
  auto opened = co_await base::run_blocking(std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Sent for a resumed sitting as well, since seeding may have written the document.
  if (opened->changed) publish_event(services->events, app_event::ReviewChanged{});

  if (auto* resumed = std::get_if<ResumedSitting>(&opened->sitting)) {
    ReviewSessionStarted again;  // named: see g++ 12's co_return initializers
    again.chat_id = std::move(resumed->chat_id);
    again.node_ids = std::move(resumed->node_ids);
    co_return again;
  }
  auto& fresh = std::get<NewSitting>(opened->sitting);
  const std::string chat_id = fresh.session.id;
  auto turn = services->live_turns.begin_live_turn(chat_id);
  if (!turn) co_return std::unexpected(turn_in_flight_refusal());
  publish_event(services->events, app_event::ChatsChanged{});
  ReviewSessionStarted started;
  started.chat_id = chat_id;
  started.node_ids = fresh.node_ids;
  const auto executor = base::unstranded(co_await asio::this_coro::executor);
  turns::TurnStart start{std::move(fresh.engine), std::move(fresh.session), services, std::move(*turn), false};
  // Not awaited, so the caller gets the chat id and the propositions without waiting for the turn
  // to end.
  base::spawn(executor, run_detached_review_turn(std::move(start)), "review turn");
  co_return started;
}

}  // namespace corvanel::app
