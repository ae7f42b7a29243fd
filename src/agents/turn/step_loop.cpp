#include "agents/turn/step_loop.h"

#include "agents/citations/reference_list.h"
#include "agents/jobs/dispatch_job.h"
#include "agents/prose/field_repair.h"
#include "agents/prose/restatement.h"
#include "agents/refusal/refusal.h"
#include "agents/tools/open_response.h"
#include "agents/turn/engine_messages.h"
#include "agents/turn/prose_filters.h"
#include "agents/turn/run_tool_call.h"
#include "agents/turn/settlement.h"
#include "agents/turn/step_messages.h"
#include "agents/turn/step_preparation.h"
#include "agents/turn/tool_timing.h"
#include "base/async/channel.h"
#include "base/ids.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/unicode.h"
#include "engine/output_budget.h"
#include "store/learning/rubric.h"
#include "store/learning/transcript_state.h"
#include "store/session/model_transcript.h"
#include "store/session/record_json.h"
#include "store/session/transcript_measures.h"
#include "store/settings/attachment_prompt.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace corvanel::agents::turn {

namespace asio = boost::asio;
namespace session_ns = store::session;
using corvanel::tools::ToolKind;
using corvanel::tools::ToolOutput;

namespace {

constexpr std::string_view kStepLoopLog = "corvanel_agents::turn";

struct ToolCall {
  std::string id;
  std::string name;
  Json arguments;
};

// Reset before each tool batch.
struct BatchFlags {
  bool question_asked = false;
  bool probe_phase_over = false;
  bool learner_told = false;
  bool probe_concluded_now = false;
  bool conclusion_now = false;
  bool delivered_now = false;
};

// What one model step's stream gave.
struct StepStream {
  std::optional<engine::EngineEvent> terminal;  // Done or Failed
  std::optional<std::uint64_t> first_token_ms;
  std::optional<std::uint64_t> context_size;
  // Everything streamed, kept for a stream that ends without its final message.
  std::string streamed_text;
  std::string streamed_thinking;
};

TurnFinishReason finish_reason_of(engine::EngineErrorKind kind) {
  switch (kind) {
    case engine::EngineErrorKind::cancelled: return TurnFinishReason::aborted;
    case engine::EngineErrorKind::auth: return TurnFinishReason::auth_failed;
    case engine::EngineErrorKind::rate_limit: return TurnFinishReason::rate_limited;
    case engine::EngineErrorKind::overloaded: return TurnFinishReason::overloaded;
    case engine::EngineErrorKind::invalid_request: return TurnFinishReason::invalid_request;
    case engine::EngineErrorKind::other: return TurnFinishReason::error;
  }
  return TurnFinishReason::error;
}

std::vector<ToolCall> collect_tool_calls(const StepMessage& step) {
  std::vector<ToolCall> calls;
  for (const engine::EnginePart& part : step.parts) {
    if (const auto* call = std::get_if<engine::ToolCallPart>(&part)) calls.push_back({call->id, call->name, call->arguments});
  }
  return calls;
}

bool says_something(const StepMessage& step) {
  return std::ranges::any_of(step.parts, [](const engine::EnginePart& part) {
    const auto* text = std::get_if<engine::TextPart>(&part);
    return text && !base::trim(text->text).empty();
  });
}

std::optional<std::string> send_to_user_message(const ToolCall& call) {
  if (call.name != "send_to_user" || !call.arguments.is_object()) return std::nullopt;
  auto message = call.arguments.find("message");
  if (message == call.arguments.end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

// The length of `[m1,m2,...]` written compactly.
std::size_t compact_array_bytes(const std::vector<Json>& messages) {
  std::size_t bytes = 2 + (messages.empty() ? 0 : messages.size() - 1);
  for (const Json& message : messages) bytes += base::encode_json_compact(message).size();
  return bytes;
}

// A step's estimate as the not-sent check judges it: the instructions and tools and the
// messages as the wire carries them (bytes / 4, an image a page, an omitted one its note).
std::uint64_t estimated_step_tokens(const engine::EngineRequest& request) {
  const engine::RequestShares shares = engine::request_shares(request);
  return shares.instructions + shares.history + shares.message;
}

std::size_t result_images(const engine::EngineMessage& message) {
  std::size_t images = 0;
  for (const auto& part : message.parts) {
    if (const auto* result = std::get_if<engine::ToolResultPart>(&part)) {
      images += static_cast<std::size_t>(std::ranges::count_if(result->content, [](const engine::ToolResultItem& item) {
        return std::holds_alternative<engine::ToolResultImage>(item);
      }));
    }
  }
  return images;
}

// The tool results a request's images come from, oldest first: the newest of the record's
// results that hold an image, as many as the request carries.
std::vector<std::string> image_result_ids(const session_ns::SessionRecord& session, std::size_t carried) {
  std::vector<std::string> ids;
  for (auto message = session.messages.rbegin(); message != session.messages.rend() && ids.size() < carried; ++message) {
    const auto* result = std::get_if<session_ns::ToolResultMessage>(&*message);
    if (result == nullptr) continue;
    const bool holds_image = std::ranges::any_of(result->content, [](const session_ns::Block& block) {
      const auto* raw = std::get_if<session_ns::RawJson>(&block);
      return raw != nullptr && raw->value.is_object() && raw->value.value("type", "") == "image";
    });
    if (holds_image) ids.push_back(result->id);
  }
  std::ranges::reverse(ids);
  return ids;
}

// The request's messages with its oldest images as the omit mode's note, as many as the window
// needs so that the step and the shortest reply fit (the newest read goes last): a step whose
// images cannot all fit would otherwise not be sent, and no summary folds the turn's own
// results. Nothing changes when they fit or the request holds none.
void fit_images_to_window(engine::EngineRequest& request, const session_ns::SessionRecord& session,
                          std::optional<std::uint64_t> window, TranscriptFor& to,
                          const std::function<std::vector<engine::EngineMessage>(const TranscriptFor&)>& transcript) {
  if (!window || !to.images) return;
  std::size_t carried = 0;
  for (const auto& message : request.messages) carried += result_images(message);
  if (carried == 0) return;
  const std::uint64_t room = *window > engine::kReplyFloorTokens ? *window - engine::kReplyFloorTokens : 0;
  std::uint64_t estimate = estimated_step_tokens(request);
  if (estimate <= room) return;
  const std::vector<std::string> ids = image_result_ids(session, carried);
  // Each omitted image saves its page less its note (a sentence of some 40 tokens).
  constexpr std::uint64_t kSavedPerImage = session_ns::kImagePromptTokens - 40;
  std::size_t omitted = 0;
  while (omitted < ids.size() && estimate > room) {
    const std::size_t more = std::max<std::size_t>(1, static_cast<std::size_t>((estimate - room) / kSavedPerImage));
    const std::size_t next = std::min(ids.size(), omitted + more);
    to.omitted_images.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(next));
    request.messages = transcript(to);
    estimate = estimated_step_tokens(request);
    omitted = next;
  }
  log::info(kStepLoopLog, "turn: a step's oldest images go as notes to fit the window chat={} omitted={} of={} "
            "estimated_tokens={} window={}", session.id, omitted, ids.size(), estimate, *window);
}

// A step's request as the endpoint counts it, as far as what it served on the chat shows: the
// request as the wire carries it (bytes / 4, engine::request_shares), or, once the endpoint has
// served the chat, the smaller of that and the estimate its counts were measured against (the
// instructions and tools and the live context), each at their scale. Each overcounts in its own
// way: the wire's bytes beside what the counts were measured against, the record's failed
// replies, whose words are not sent. The one measure a step is judged by before it is sent; a
// count a refusal claimed is left out, since nothing served may have corrected it.
struct MeasuredStep {
  engine::RequestShares shares;  // as the wire carries them
  std::uint64_t prompt = 0;      // the whole request, measured
  double per_share = 1.0;        // the measure over the wire's estimate, for the shares
  std::uint64_t measured(std::uint64_t share) const {
    return static_cast<std::uint64_t>(static_cast<double>(share) * per_share);
  }
};

StepChatCounts step_chat_counts(std::uint64_t fixed, const session_ns::TranscriptEstimates& estimates,
                                std::optional<std::uint64_t> window) {
  return {fixed, estimates.live_context(),
          session_ns::counted_token_scale(estimates, fixed, window, session_ns::RefusedCounts::passed_over)};
}

MeasuredStep measured_step(const engine::EngineRequest& request, const StepChatCounts& counts) {
  MeasuredStep step{engine::request_shares(request)};
  const std::uint64_t wire = step.shares.instructions + step.shares.history + step.shares.message;
  step.prompt = wire;
  if (counts.scale && wire > 0) {
    const auto estimate = static_cast<double>(std::min(counts.fixed + counts.live_context, wire));
    step.prompt = static_cast<std::uint64_t>(estimate * *counts.scale);
    step.per_share = static_cast<double>(step.prompt) / static_cast<double>(wire);
  }
  return step;
}

// A step's request to the model: the whole transcript, the agent's prompt and tools. The
// transcript is the serving model's: its own thinking sealed, no other's, and images only when
// it takes them and they fit.
// `counts`: what the not-sent check reads of the chat for this request, measured from the same
// estimate of each message (none when the request names no window).
engine::EngineRequest step_request(const TurnAgent& agent, const engine::Engine& engine,
                                   const session_ns::SessionRecord& session,
                                   std::optional<store::ThinkingLevel> thinking_level,
                                   std::optional<StepChatCounts>& counts) {
  engine::EngineRequest request;
  // Every measure of the chat below shares one estimate of each message.
  const session_ns::TranscriptEstimates estimates(session);
  const engine::EngineDescriptor descriptor = engine.describe();
  request.model = descriptor.model;
  TranscriptFor to{descriptor, model_takes_images(session, engine), {}};
  auto transcript = [&](const TranscriptFor& of) {
    return engine_transcript(session, agent.pdf_available, store::settings::attachments_message_note, of);
  };
  request.messages = transcript(to);
  request.tools = corvanel::tools::tool_definitions(agent.tools);
  request.system = agent.system_prompt;
  request.chat_id = session.id;
  request.thinking_level = thinking_level;
  // The reply's room is fitted in the window the chat is planned in: after a refusal named a
  // smaller one than the model's, a reply sized for the stated window would pass it again.
  auto window = fit_to_planning_window(request, session, engine);
  fit_images_to_window(request, session, window, to, transcript);
  // A window a refusal named that the instructions, tools and the turn's message cannot hold
  // beside the shortest reply is tested again: no summary can make room there, and the server
  // may have been given a larger context since. The step goes in the stated window; served,
  // its prompt drops the record (named_context_window), refused, the endpoint names its window anew.
  const auto stated = engine.capabilities().context_window;
  const std::uint64_t fixed = window ? fixed_prompt_tokens(agent) : 0;
  if (window && window != stated) {
    const MeasuredStep step = measured_step(request, step_chat_counts(fixed, estimates, window));
    if (step.measured(step.shares.instructions + step.shares.message) + engine::kReplyFloorTokens > *window) {
      log::info(kStepLoopLog, "turn: a named window too small for the message is tried again chat={} named={}",
                session.id, *window);
      request.context_window.reset();
      window = stated;
      if (!to.omitted_images.empty()) {
        to.omitted_images.clear();
        request.messages = transcript(to);
      }
      fit_images_to_window(request, session, window, to, transcript);
    }
  }
  // The reply's room is fitted in the endpoint's counts once it has counted a prompt on the
  // chat, on any window (a tokenizer that counts finer than bytes / 4 would otherwise be asked
  // past what the window leaves, and a prompt a refusal counted sent again as refused; one that
  // counts sparser leaves the reply the room it counts), and on a tight window before that too,
  // at the margin for the estimate's error.
  counts.reset();
  if (window) {
    std::optional<double> scale = session_ns::fitting_token_scale(estimates, fixed);
    if (!scale && *window < fixed + engine::kTightRoomTokens) scale = session_ns::kUncountedTokenScale;
    if (scale) {
      std::uint64_t held = fixed + estimates.live_context();
      // The record counts each image a page: one that goes as its note costs the note.
      if (!to.images || !to.omitted_images.empty()) held = std::min(held, estimated_step_tokens(request));
      const auto estimate = static_cast<double>(held);
      request.counted_prompt_tokens = static_cast<std::uint64_t>(estimate * *scale);
    }
    counts = step_chat_counts(fixed, estimates, fitted_planning_window(request, engine));
  }
  return request;
}

// A step whose request, as estimated (its instructions and tools and the messages as the wire
// carries them, bytes / 4 and an image a page: engine::request_shares) in the endpoint's counts
// as what it served shows them, passes the window the request was fitted in: the refusal it
// would meet, in the words an endpoint's refusal gets, without sending it. Such a request (a
// long chat whose summary stopped short) would only cost the endpoint megabytes to refuse. A
// count an endpoint claimed in a refusal never decides, since nothing served may have
// corrected it. The history it names is what precedes the turn's learner message, which a
// summary can fold; the message and what the turn added since are the message's share. It
// names no window and no count: nothing the endpoint said is stored. The window is the one
// step_request fitted the request in.
std::optional<engine::EngineEvent> unsendable_step(const engine::Engine& engine,
                                                   const session_ns::SessionRecord& session,
                                                   const engine::EngineRequest& request,
                                                   const std::optional<StepChatCounts>& counts) {
  const auto window = fitted_planning_window(request, engine);
  if (!window || !counts) return std::nullopt;
  const MeasuredStep step = measured_step(request, *counts);
  const std::uint64_t prompt = step.prompt;
  if (prompt <= *window) return std::nullopt;
  refusal::ContextWindowTooSmall told{*window, prompt + engine::kReplyFloorTokens,
                                      step.measured(step.shares.instructions), step.measured(step.shares.history)};
  engine::Failed failed;
  failed.error = engine::EngineError{refusal::refusal_text(told), engine::EngineErrorKind::invalid_request,
                                     engine::ContextRefusal{}};
  log::info(kStepLoopLog, "turn: a step past the window not sent chat={} estimated_tokens={} window={}", session.id,
            prompt, *window);
  return engine::EngineEvent{std::move(failed)};
}

class StepLoop {
 public:
  StepLoop(const TurnAgent& agent, const TurnEngineContext& context, session_ns::SessionRecord& session,
           const TurnSessionSave& save, std::optional<PreparedStep> first_step)
      : agent_(agent),
        context_(context),
        session_(session),
        save_(save),
        clock_(*context.clock),
        first_step_(std::move(first_step)) {}

  asio::awaitable<TurnOutcome> run();

 private:
  void start();
  void drain_inbox();
  void append(session_ns::StoredMessage message);
  asio::awaitable<StepStream> request_step();
  void post_process(StepMessage& step) const;
  // `reply`: the final or partial message (none when the stream vanished); its tool calls
  // are listed for a done step only.
  void log_step_model(const StepStream& stream, std::string_view outcome, const engine::EngineReply* reply,
                      bool done) const;
  // Each answers whether the turn goes on.
  bool on_done(engine::Done& done, std::vector<ToolCall>& calls, BatchFlags& flags, std::optional<std::uint64_t> context_size);
  // `announce`: false while a refit may still answer the refused step (announce_refused shows
  // it when it does not).
  void on_failed(engine::Failed& failed, std::optional<std::uint64_t> context_size, bool announce = true);
  void announce_refused();
  void on_vanished(const StepStream& stream);
  // Whether a refused step may be sent once more after a refit: a refusal for the context size
  // (an endpoint's, or a step not sent for passing the window), the turn's first, before
  // anything of the step reached the learner.
  bool may_refit(const engine::Failed& failed, const StepStream& stream) const;
  // Asks the turn to make room in the named window; true: the step goes once more.
  asio::awaitable<bool> refit_after_refusal();
  // Whether a step whose images the model refused goes once more with each image as the omit
  // mode's note: the turn's first such refusal, before anything of the step reached the
  // learner, of a model the chat still sends images to.
  bool may_resend_without_images(const engine::Failed& failed, const StepStream& stream) const;
  // Records in the chat that the model takes no images (a marker out of view, saved with the
  // turn), so that this step's request and every later one, and the `read` tool's mode from the
  // next turn on, leave them out.
  void note_images_refused();
  asio::awaitable<void> run_tool_batch(const std::vector<ToolCall>& calls, BatchFlags& flags);
  asio::awaitable<ToolOutput> run_one_call(const ToolCall& call, const corvanel::tools::ToolHandle& tool);
  void check_call(const ToolCall& call, const std::optional<std::string>& pending_delivery, BatchFlags& flags);
  bool batch_ends_turn(const BatchFlags& flags);
  asio::awaitable<void> save_step();

  const TurnAgent& agent_;
  const TurnEngineContext& context_;
  session_ns::SessionRecord& session_;
  const TurnSessionSave& save_;
  const base::Clock& clock_;
  TurnState state_;
  Instant step_start_{};
  std::optional<PreparedStep> first_step_;  // until the first step
  bool refit_tried_ = false;                // once per turn: a second refusal is the turn's end
  bool images_resent_ = false;              // once per turn too
  bool summarised_ = false;                 // the refit kept a summary: the message may go again
};

void StepLoop::start() {
  state_.turn_id = new_turn_id("turn");
  state_.probe_concluded_at_start = agent_.tool_context && agent_.tool_context->read_probe_concluded();
  state_.turn_start = clock_.now();
  state_.probe_phase_at_start = agent_.mode == TurnMode::teach &&
                                store::learning::classify_session_phase(session_) ==
                                    store::learning::SessionPhase::probe_concluded;
  log::debug(log::kTimingTarget, "turn.start chat={} agent={} record_messages={} system_prompt_bytes={} tools={}", session_.id,
             turn_agent_word(agent_.mode), session_.messages.size(), agent_.system_prompt.size(),
             corvanel::tools::tool_names(agent_.tools).size());
  emit_turn_event(context_.events, TurnEvent{TurnStartEvent{}});
  drain_inbox();
}

void StepLoop::append(session_ns::StoredMessage message) {
  append_transcript_message(session_.messages, context_.events, state_.appended_ids, std::move(message));
}

void StepLoop::drain_inbox() {
  if (!context_.inbox) return;
  steer::drain_turn_notes(*context_.inbox, session_.messages, state_.drained_note_ids,
                          [this](session_ns::StoredMessage message) { append(std::move(message)); });
}

asio::awaitable<StepStream> StepLoop::request_step() {
  engine::EngineRequest request;
  std::optional<StepChatCounts> counts;
  if (first_step_ && first_step_->messages == session_.messages.size()) {
    request = std::move(first_step_->request);
    counts = first_step_->counts;
  } else {
    request = step_request(agent_, *context_.engine, session_, context_.thinking_level, counts);
  }
  first_step_.reset();
  request.cancel = context_.abort.child();
  // Measured once: the not-sent check and the relay read the same shares.
  if (!request.shares) request.shares = engine::request_shares(request);
  const bool timed = log::enabled(log::kTimingTarget, log::Level::debug);
  // Only the timing log measures the transcript as JSON.
  const std::size_t replay_bytes =
      timed ? compact_array_bytes(session_ns::build_model_transcript(session_, agent_.pdf_available,
                                                                     store::settings::attachments_message_note))
            : 0;
  ++state_.steps;
  step_start_ = clock_.now();
  if (timed) {
    log::debug(log::kTimingTarget,
               "turn.step.request chat={} step={} wire_messages={} replay_bytes={} replay_tokens_est={} "
               "since_turn_start_ms={}",
               session_.id, state_.steps, request.messages.size(), replay_bytes, replay_bytes / 4,
               elapsed_ms(state_.turn_start, step_start_));
  }

  StepStream stream;
  if (auto unsendable = unsendable_step(*context_.engine, session_, request, counts)) {
    stream.terminal = std::move(unsendable);
    co_return stream;
  }
  engine::EngineEvents events = context_.engine->run(std::move(request));
  while (true) {
    std::optional<engine::EngineEvent> event = co_await events.receive();
    if (!event) break;
    if (event->is_terminal()) {
      stream.terminal = std::move(event);
      break;
    }
    if (auto* text = std::get_if<engine::TextDelta>(&event->value)) {
      if (!stream.first_token_ms) stream.first_token_ms = elapsed_ms(step_start_, clock_.now());
      stream.streamed_text += text->text;
      emit_turn_event(context_.events, TurnEvent{TextDeltaEvent{std::move(text->text)}});
    } else if (auto* thinking = std::get_if<engine::ThinkingDelta>(&event->value)) {
      if (!stream.first_token_ms) stream.first_token_ms = elapsed_ms(step_start_, clock_.now());
      stream.streamed_thinking += thinking->text;
      emit_turn_event(context_.events, TurnEvent{ThinkingDeltaEvent{std::move(thinking->text)}});
    } else if (auto* size = std::get_if<engine::ContextWindow>(&event->value)) {
      stream.context_size = size->tokens;
      emit_turn_event(context_.events, TurnEvent{ContextSizeEvent{size->tokens}});
    }
  }
  // The events that would follow the final one are never read: the receiver goes here.
  co_return stream;
}

void StepLoop::post_process(StepMessage& step) const {
  repair_step_tool_arguments(step, agent_.tools);
  normalise_step_tool_prose(step, prose::prose_fields_of_tool_call);
  if (agent_.tool_context) {
    fill_open_response_defaults(step, agent_.tools, *agent_.tool_context, [](Json& arguments, std::uint8_t family) {
      return agents::tools::open_response_call_defaults(arguments, store::learning::rubric_family_from_byte(family));
    });
  }
  ReferenceRewrite rewrite;
  if (!agent_.citations.empty()) {
    rewrite = [this](std::string_view text) { return citations::rewrite_reference_list(text, agent_.citations); };
  }
  apply_citations_to_step(step, rewrite);
  drop_restated_prose(step, state_.delivered_texts, session_.id, prose::drop_restating_text_blocks);
  drop_prose_after_conclusion(step, state_.conclusion_delivered, state_.delivered_after_conclusion, session_.id,
                              prose::mentions_learner_in_third_person);
}

void StepLoop::log_step_model(const StepStream& stream, std::string_view outcome, const engine::EngineReply* reply,
                              bool done) const {
  if (!log::enabled(log::kTimingTarget, log::Level::debug)) return;
  std::vector<std::string_view> names;
  if (done && reply) {
    for (const engine::EnginePart& part : reply->parts) {
      if (const auto* call = std::get_if<engine::ToolCallPart>(&part)) names.push_back(call->name);
    }
  }
  const engine::EngineUsage usage = reply ? reply->usage : engine::EngineUsage{};
  const std::string first_token =
      stream.first_token_ms ? fmt::format(" first_token_ms={}", *stream.first_token_ms) : std::string();
  log::debug(log::kTimingTarget,
             "turn.step.model chat={} step={} model_ms={}{} outcome={} tool_calls=[{}] input_tokens={} "
             "cache_read_tokens={} cache_write_tokens={} output_tokens={}",
             session_.id, state_.steps, elapsed_ms(step_start_, clock_.now()), first_token, outcome,
             fmt::join(names, ","), usage.input_tokens, usage.cache_read_tokens, usage.cache_write_tokens,
             usage.output_tokens);
}

bool StepLoop::on_done(engine::Done& done, std::vector<ToolCall>& calls, BatchFlags& flags,
                       std::optional<std::uint64_t> context_size) {
  StepMessage& step = done.reply;
  post_process(step);
  session_ns::AssistantMessage message = new_assistant_message(step, *context_.engine, context_size,
                                                               engine::stop_reason_name(done.stop_reason), std::nullopt);
  if (!state_.first_reply_id) state_.first_reply_id = message.id;
  state_.step_usages.push_back(step_call_usage(step));
  calls = collect_tool_calls(step);
  flags.learner_told = says_something(step);
  append(std::move(message));
  if (done.stop_reason == engine::StopReason::tool_use && !calls.empty()) return true;
  state_.end = TurnEnd::completed;
  return false;
}

void StepLoop::on_failed(engine::Failed& failed, std::optional<std::uint64_t> context_size, bool announce) {
  StepMessage& step = failed.reply;
  post_process(step);
  const bool aborted = failed.error.kind == engine::EngineErrorKind::cancelled;
  // The step sent again after a summary made room, refused once more: the summary holds for the
  // next message, which the words ask for.
  if (failed.error.context_refusal && summarised_) {
    failed.error.message = refusal::with_summary_made(failed.error.message);
  }
  session_ns::AssistantMessage message =
      new_assistant_message(step, *context_.engine, context_size, aborted ? "aborted" : "error", failed.error.message);
  if (failed.error.context_refusal) {
    message.context_refusal = context_refusal_record(*failed.error.context_refusal, *context_.engine);
    // What the refused request held, before this reply joins the transcript.
    message.context_refusal->estimated_tokens =
        fixed_prompt_tokens(agent_) + session_ns::live_context_estimate(session_);
  }
  if (!state_.first_reply_id) state_.first_reply_id = message.id;
  state_.step_usages.push_back(step_call_usage(step));
  if (announce) {
    append(std::move(message));
  } else {
    // Shown only once it is known that the turn does not answer it (announce_refused).
    state_.appended_ids.push_back(message.id);
    session_.messages.emplace_back(std::move(message));
  }
  fail_turn(state_, failed.error.message, finish_reason_of(failed.error.kind));
}

void StepLoop::announce_refused() {
  emit_turn_event(context_.events, TurnEvent{MessageAppendedEvent{session_.messages.back()}});
}

void StepLoop::on_vanished(const StepStream& stream) {
  // The learner already read what was streamed: it stays in the transcript, marked failed,
  // rather than vanishing from the chat when the turn ends.
  if (!stream.streamed_text.empty() || !stream.streamed_thinking.empty()) {
    StepMessage step;
    if (!stream.streamed_thinking.empty()) step.parts.emplace_back(engine::ThinkingPart{stream.streamed_thinking});
    if (!stream.streamed_text.empty()) step.parts.emplace_back(engine::TextPart{stream.streamed_text});
    session_ns::AssistantMessage message = new_assistant_message(step, *context_.engine, stream.context_size, "error",
                                                                 std::string(kStreamVanishedText));
    if (!state_.first_reply_id) state_.first_reply_id = message.id;
    state_.step_usages.push_back(step_call_usage(step));
    append(std::move(message));
  }
  fail_turn(state_, std::string(kStreamVanishedText), TurnFinishReason::error);
}

bool StepLoop::may_refit(const engine::Failed& failed, const StepStream& stream) const {
  if (refit_tried_ || !context_.refit_after_refusal || context_.abort.is_cancelled()) return false;
  if (!failed.error.context_refusal) return false;
  if (!stream.streamed_text.empty() || !stream.streamed_thinking.empty()) return false;
  return std::ranges::none_of(failed.reply.parts, [](const engine::EnginePart& part) {
    return std::holds_alternative<engine::TextPart>(part) || std::holds_alternative<engine::ThinkingPart>(part) ||
           std::holds_alternative<engine::ToolCallPart>(part);
  });
}

bool StepLoop::may_resend_without_images(const engine::Failed& failed, const StepStream& stream) const {
  if (!failed.error.images_refused || images_resent_ || context_.abort.is_cancelled()) return false;
  if (!stream.streamed_text.empty() || !stream.streamed_thinking.empty()) return false;
  const bool nothing_made = std::ranges::none_of(failed.reply.parts, [](const engine::EnginePart& part) {
    return std::holds_alternative<engine::TextPart>(part) || std::holds_alternative<engine::ThinkingPart>(part) ||
           std::holds_alternative<engine::ToolCallPart>(part);
  });
  return nothing_made && model_takes_images(session_, *context_.engine);
}

void StepLoop::note_images_refused() {
  images_resent_ = true;
  session_ns::MarkerMessage marker = image_refusal_marker_for(*context_.engine);
  state_.appended_ids.push_back(marker.id);
  session_.messages.emplace_back(std::move(marker));
  log::info(kStepLoopLog, "turn: the model refused images; the step goes once more with notes chat={} step={}",
            session_.id, state_.steps);
}

asio::awaitable<bool> StepLoop::refit_after_refusal() {
  refit_tried_ = true;
  const std::string refused_id(session_ns::stored_message_id(session_.messages.back()).value_or(""));
  auto refitting = context_.refit_after_refusal(session_);
  const RefitAnswer answer = co_await std::move(refitting);
  summarised_ = answer.summarised;
  if (answer.summarised && !answer.again) {
    // The summary made room for the next message: the words say to send it again.
    if (auto* refused = std::get_if<session_ns::AssistantMessage>(&session_.messages.back());
        refused != nullptr && refused->id == refused_id) {
      std::string told = refusal::with_summary_made(refused->error_message.value_or(""));
      refused->error_message = told;
      state_.failure_text = std::move(told);
    }
  } else if (answer.summary_failure && !answer.again) {
    // The refused step's words promised a summary: they say it failed, and why, instead.
    if (auto* refused = std::get_if<session_ns::AssistantMessage>(&session_.messages.back());
        refused != nullptr && refused->id == refused_id) {
      std::string told = refusal::with_summary_failure(refused->error_message.value_or(""), *answer.summary_failure);
      refused->error_message = told;
      state_.failure_text = std::move(told);
    }
  }
  if (!answer.again || context_.abort.is_cancelled()) co_return false;
  // The refit put the record of what the refused reply named in its place, out of view (later
  // turns plan in that window): the learner sees no error for a step the turn answered, and the
  // turn goes on as if it had not failed, its reply the step sent again.
  if (state_.first_reply_id == refused_id) state_.first_reply_id.reset();
  if (!state_.step_usages.empty()) state_.step_usages.pop_back();
  state_.end = TurnEnd::completed;
  state_.failure_text.reset();
  state_.failure_reason = TurnFinishReason::error;
  log::info(kStepLoopLog, "turn: the refused step goes once more after a summary chat={} step={}", session_.id,
            state_.steps);
  co_return true;
}

asio::awaitable<ToolOutput> StepLoop::run_one_call(const ToolCall& call, const corvanel::tools::ToolHandle& tool) {
  if (tool->kind() == ToolKind::job_dispatch) {
    // A stopped turn starts no background work: the learner's stop must not still spend on a
    // job that a later call of the same batch asked for.
    if (context_.abort.is_cancelled()) co_return corvanel::tools::tool_error_output(std::string(kToolAbortedText));
    auto dispatch = jobs::dispatch_job_tool(agent_.tools, context_.job_dispatcher, session_.id, call.id, call.name,
                                            call.arguments);
    co_return co_await std::move(dispatch);
  }
  auto run = run_tool_call(agent_.tools, call.name, call.arguments, context_.abort.child(), clock_);
  co_return co_await std::move(run);
}

void StepLoop::check_call(const ToolCall& call, const std::optional<std::string>& pending_delivery,
                          BatchFlags& flags) {
  // Only a result this call just stored, and not an error, counts.
  if (session_.messages.empty()) return;
  const auto* result = std::get_if<session_ns::ToolResultMessage>(&session_.messages.back());
  if (!result || result->tool_call_id != call.id || result->is_error) return;
  if (call.name == "plan_init") {
    state_.plan_call_id = call.id;
    if (state_.probe_phase_at_start) flags.probe_phase_over = true;
  } else if (call.name == "conclude") {
    flags.conclusion_now = true;
  } else if (call.name == "probe_done") {
    flags.probe_phase_over = true;
    flags.probe_concluded_now = true;
    flags.conclusion_now = true;
  } else if (call.name == "send_to_user") {
    flags.learner_told = true;
    flags.delivered_now = true;
    if (pending_delivery) state_.delivered_texts.push_back(*pending_delivery);
  }
}

asio::awaitable<void> StepLoop::run_tool_batch(const std::vector<ToolCall>& calls, BatchFlags& flags) {
  for (std::size_t index = 0; index < calls.size(); ++index) {
    const ToolCall& call = calls[index];
    // A stopped turn runs nothing more of its batch: every call left is answered at once, so
    // the stop ends the turn within its current call whatever the batch holds.
    if (context_.abort.is_cancelled() || index >= kMaxToolCallsPerReply) {
      std::string text = context_.abort.is_cancelled() ? std::string(kToolAbortedText)
                                                       : too_many_tool_calls_text(calls.size());
      append(tool_result_message(call.id, call.name, {corvanel::tools::TextContent{std::move(text)}}, std::nullopt, true));
      continue;
    }
    const std::optional<std::string> pending_delivery = send_to_user_message(call);
    const ToolTiming timing(session_.id, call.name, clock_);
    std::optional<corvanel::tools::ToolHandle> tool = corvanel::tools::find_tool(agent_.tools, call.name);
    if (!tool) {
      append(tool_result_message(call.id, call.name, {corvanel::tools::TextContent{unknown_tool_text(call.name)}},
                                 std::nullopt, true));
      continue;
    }
    auto running = run_one_call(call, *tool);
    ToolOutput output = co_await std::move(running);
    std::optional<Json> details;
    if (!output.details.is_null()) details = std::move(output.details);
    if ((*tool)->kind() == ToolKind::learner_interactive && !output.is_error) {
      flags.question_asked = true;
      // The learner answers a question; only a problem's statement is stored as its result.
      if (call.name == "problem") {
        append(tool_result_message(call.id, call.name, std::move(output.content), std::move(details), false));
      }
    } else {
      append(tool_result_message(call.id, call.name, std::move(output.content), std::move(details), output.is_error));
    }
    check_call(call, pending_delivery, flags);
  }
}

bool StepLoop::batch_ends_turn(const BatchFlags& flags) {
  const bool concluded_earlier = state_.probe_concluded_in_turn;
  if (flags.probe_concluded_now) state_.probe_concluded_in_turn = true;
  if (flags.conclusion_now) state_.conclusion_delivered = true;
  if (state_.conclusion_delivered && flags.delivered_now) state_.delivered_after_conclusion = true;
  if (flags.question_asked) {
    state_.end = TurnEnd::question;
    return true;
  }
  if ((flags.probe_phase_over || concluded_earlier) && flags.learner_told) {
    state_.end = TurnEnd::completed;
    return true;
  }
  return false;
}

asio::awaitable<void> StepLoop::save_step() {
  // A crash later in the turn then loses at most the step that runs; the settlement's save
  // stays the last, and the one whose failure the turn reports.
  session_.updated_at = base::now_iso_timestamp();
  auto saving = save_(session_);
  TurnSaveResult saved = co_await std::move(saving);
  if (!saved) {
    log::warn(kStepLoopLog, "turn: saving a finished step failed chat={} step={} error={}", session_.id, state_.steps,
              saved.error());
  }
}

asio::awaitable<TurnOutcome> StepLoop::run() {
  start();
  while (true) {
    auto requesting = request_step();
    StepStream stream = co_await std::move(requesting);
    std::vector<ToolCall> calls;
    BatchFlags flags;
    bool batch = false;
    if (stream.terminal && std::holds_alternative<engine::Done>(stream.terminal->value)) {
      auto& done = std::get<engine::Done>(stream.terminal->value);
      log_step_model(stream, engine::stop_reason_name(done.stop_reason), &done.reply, true);
      batch = on_done(done, calls, flags, stream.context_size);
    } else if (stream.terminal) {
      auto& failed = std::get<engine::Failed>(stream.terminal->value);
      log_step_model(stream, "failed", &failed.reply, false);
      if (may_resend_without_images(failed, stream)) {
        note_images_refused();
        continue;
      }
      const bool refit = may_refit(failed, stream);
      on_failed(failed, stream.context_size, !refit);
      if (refit) {
        auto refitting = refit_after_refusal();
        if (co_await std::move(refitting)) continue;
        announce_refused();
      }
    } else {
      log_step_model(stream, "vanished", nullptr, false);
      on_vanished(stream);
    }
    if (!batch) break;
    auto batch_run = run_tool_batch(calls, flags);
    co_await std::move(batch_run);
    if (batch_ends_turn(flags)) break;
    auto saving = save_step();
    co_await std::move(saving);
    drain_inbox();
  }
  auto settling = settle_turn(state_, agent_, context_, session_, save_);
  co_return co_await std::move(settling);
}

}  // namespace

std::string too_many_tool_calls_text(std::size_t asked) {
  return fmt::format(
      "Not run: this reply asked for {} tool calls, and one reply may make at most {} (the first {} ran). Ask for "
      "the rest in your next reply.",
      asked, kMaxToolCallsPerReply, kMaxToolCallsPerReply);
}

PreparedStep prepare_first_step(const TurnAgent& agent, const engine::Engine& engine,
                                const session_ns::SessionRecord& session,
                                std::optional<store::ThinkingLevel> thinking_level) {
  PreparedStep prepared{session.messages.size(), {}, std::nullopt};
  prepared.request = step_request(agent, engine, session, thinking_level, prepared.counts);
  prepared.request.encoded = engine.encode_ahead(prepared.request);
  prepared.request.shares = engine::request_shares(prepared.request);
  return prepared;
}

asio::awaitable<TurnOutcome> drive_turn_engine(const TurnAgent& agent, const TurnEngineContext& context,
                                               session_ns::SessionRecord& session, const TurnSessionSave& save,
                                               std::optional<PreparedStep> first_step) {
  StepLoop loop(agent, context, session, save, std::move(first_step));
  auto running = loop.run();
  co_return co_await std::move(running);
}

}  // namespace corvanel::agents::turn
