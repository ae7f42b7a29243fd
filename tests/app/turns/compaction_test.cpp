#include "app/turns/compaction.h"
#include "app/turns/relay_engine.h"

#include "agents/turn/engine_messages.h"
#include "agents/turn/step_messages.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "engine/engine_source.h"
#include "providers/anthropic/anthropic_wire.h"
#include "providers/chatgpt/responses_wire.h"
#include "providers/openai/chat_wire.h"
#include "store/session/model_transcript.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "store/session/transcript_measures.h"
#include "support/log_capture.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"
#include "support/wire_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

namespace corvanel::app::turns {
namespace {

using api::AppState;
using api::core_config;
using api::new_app_state;

using corvanel::testing::done_with_text;

using namespace corvanel::testing;
using namespace std::chrono_literals;
using corvanel::testing::kChat;

TEST(CompactionLimit, WindowLessReserveCappedByTheThreshold) {
  EXPECT_EQ(compaction_limit(200'000, 150'000), 150'000u);
  EXPECT_EQ(compaction_limit(100'000, 150'000), 84'000u);
  EXPECT_EQ(compaction_limit(32'001, 150'000), 16'001u);
  // Below twice the reserve, half the window: a fixed reserve would leave no limit at all.
  EXPECT_EQ(compaction_limit(32'000, 150'000), 16'000u);
  EXPECT_EQ(compaction_limit(16'000, 150'000), 8'000u);
  EXPECT_EQ(compaction_limit(8'192, 150'000), 4'096u);
  EXPECT_EQ(compaction_limit(1, 150'000), 1u);
  EXPECT_EQ(compaction_limit(0, 150'000), 1u);
  EXPECT_EQ(compaction_limit(std::nullopt, 40'000), 40'000u);
}

// Where the room beside the prompt is under 32,000 tokens, the reserve is half of it: the
// plan's limit is never below the admission's first look.
TEST(CompactionLimit, ATightWindowReservesHalfTheRoomBesideThePrompt) {
  EXPECT_EQ(tight_room(200'000, 7'000), std::nullopt);
  EXPECT_EQ(tight_room(39'000, 7'000), std::nullopt);
  EXPECT_EQ(tight_room(std::nullopt, 7'000), std::nullopt);
  EXPECT_EQ(tight_room(8'192, 8'192), std::nullopt);  // no room at all: nothing to plan
  EXPECT_EQ(tight_room(38'999, 7'000), 31'999u);
  EXPECT_EQ(tight_room(8'192, 6'500), 1'692u);
  EXPECT_EQ(tight_compaction_limit(8'192, 1'692, 150'000), 8'192u - 846);
  EXPECT_EQ(tight_compaction_limit(38'999, 31'999, 150'000), 38'999u - 15'999);
  EXPECT_EQ(tight_compaction_limit(8'192, 1'692, 5'000), 5'000u);
  for (std::uint64_t window : {8'192u, 16'000u, 24'000u, 38'000u}) {
    for (std::uint64_t prompt : {1'000u, 6'500u}) {
      if (auto room = tight_room(window, prompt)) {
        EXPECT_GE(tight_compaction_limit(window, *room, 150'000), compaction_limit(window, 150'000)) << window;
      }
    }
  }
}

// Opens the one engine it holds, in the background only, for configured providers.
class BackgroundSource final : public engine::EngineSource {
 public:
  engine::EnginePtr engine;
  mutable int background_opens = 0;
  bool provider_is_configured(std::string_view provider) const override { return provider == "anthropic-api"; }
  std::expected<engine::EnginePtr, std::string> open_background_engine(const store::session::ModelRef&) const override {
    ++background_opens;
    return engine;
  }
  std::expected<engine::EnginePtr, std::string> open_engine(const store::session::ModelRef&) const override {
    return std::unexpected(std::string("foreground engines are not used here"));
  }
  std::vector<engine::ModelInfo> list_models() const override { return {}; }
};

class Compaction : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = core_config(dir.path());
    config.engine_source = source;
    state = new_app_state(std::move(config), std::string(64, 'c'));
    store_chat(std::nullopt);
    events = state->services.events.subscribe();
  }
  // A chat whose transcript outgrows every window used here: two messages of about 20,000
  // estimated tokens each, then a short one.
  void store_chat(std::optional<store::session::ModelRef> model) {
    auto record = session_with({user("u1", "teach me " + std::string(80'000, 'x')),
                                assistant("a1", {text_block("sure " + std::string(80'000, 'y'))}, "stop"),
                                user("u2", "more")});
    if (model) record.settings = store::session::SessionModelSettings{model, std::nullopt, {}};
    ASSERT_TRUE(state->services.chats->save_session(record));
  }

  // A window of 32,000 tokens: a limit of 16,000, which the stored chat passes.
  std::shared_ptr<ScriptedEngine> engine(std::optional<std::uint64_t> window = 32'000) {
    return std::make_shared<ScriptedEngine>(runtime.executor(), engine::EngineDescriptor{"anthropic", "m1", "M"},
                                            engine::EngineCapabilities{window, std::nullopt, {engine::InputKind::text}, {}});
  }
  void compact(const std::shared_ptr<ScriptedEngine>& engine, bool after_turn = false,
               const base::Clock& clock = base::real_clock()) {
    ResolvedEngine resolved{{"anthropic", "m1"}, 0, std::nullopt, engine};
    runtime.block_on(compact_with_engine(services_handle(state), kChat, resolved, after_turn, clock));
  }
  store::session::SessionRecord stored() { return **state->services.chats->load_session(kChat); }
  std::vector<std::string> bus() {
    std::vector<std::string> seen;
    while (true) {
      auto next = runtime.block_on(base::with_timeout(events.receive(), 50ms));
      if (!next || !*next) break;
      std::visit(
          [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, app_event::CompactionChanged>) {
              seen.push_back(std::string("compaction-changed ") + (e.running ? "true" : "false"));
            } else if constexpr (std::is_same_v<E, app_event::RecordChanged>) {
              seen.push_back("record-changed");
            } else {
              seen.push_back("other");
            }
          },
          **next);
    }
    return seen;
  }

  base::Runtime runtime{2};
  TempDir dir;
  std::shared_ptr<BackgroundSource> source = std::make_shared<BackgroundSource>();
  std::shared_ptr<AppState> state;
  EventReceiver events;
};

TEST_F(Compaction, SummaryBecomesAMarkerKeepingTheRecentTranscript) {
  auto model = engine();
  // The part to fold (some 40,000 tokens) passes the window: it is summarised in two pieces,
  // the second carrying the first's summary.
  model->push({done_with_text("The learner wants W.")});
  model->push({done_with_text("first"), done_with_text("The learner wants X.")});  // a later Done replaces the earlier
  compact(model);

  const auto session = stored();
  ASSERT_EQ(session.messages.size(), 4u);
  const auto& marker = std::get<store::session::MarkerMessage>(session.messages[3]);
  EXPECT_EQ(marker.custom_type, "compaction");
  EXPECT_TRUE(marker.id.starts_with("cmp_"));
  EXPECT_EQ(marker.content, std::string(store::session::kCompactionPreamble) + "\n\nThe learner wants X.");
  EXPECT_TRUE(marker.display);
  ASSERT_TRUE(marker.details);
  // u1 and a1 are folded into the summary: a1's 20,000 tokens are more than the quarter of the
  // room beside the prompt that a window of 32,000 keeps verbatim.
  EXPECT_EQ((*marker.details)["firstKeptMessageId"], "u2");
  EXPECT_EQ((*marker.details)["model"], "anthropic:m1");
  EXPECT_EQ((*marker.details)["at"], marker.timestamp.value());
  EXPECT_TRUE((*marker.details)["tokensBefore"].is_number_unsigned());

  const auto requests = model->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.model, "m1");
    EXPECT_EQ(request.chat_id, kChat);
    EXPECT_TRUE(request.tools.empty());
    EXPECT_TRUE(request.system->starts_with("You are compacting a long learning conversation"));
    const auto& ask = request.messages.back();
    EXPECT_EQ(ask.role, engine::MessageRole::user);
    // The ask states the room the summary is capped at (the window is tight).
    ASSERT_TRUE(request.max_output_tokens);
    EXPECT_EQ(std::get<engine::TextPart>(ask.parts.at(0)).text,
              "Compact the conversation now: reply with the summary only. Keep it under " +
                  std::to_string(*request.max_output_tokens * 3 / 5) + " words: it must fit in " +
                  std::to_string(*request.max_output_tokens) + " tokens.");
    // Each fits the window beside the summary's room, at the uncounted scale.
    const auto shares = request_shares(request);
    const auto counted = static_cast<std::uint64_t>(
        static_cast<double>(shares.instructions + shares.history + shares.message) * store::session::kUncountedTokenScale);
    EXPECT_LE(counted + *request.max_output_tokens, 32'000u);
  }
  // The second piece starts from the first one's summary.
  const auto& carried = std::get<engine::TextPart>(requests[1].messages.front().parts.at(0)).text;
  EXPECT_TRUE(carried.starts_with(store::session::kCompactionPreamble)) << carried;
  EXPECT_TRUE(carried.ends_with("The learner wants W.")) << carried;
  EXPECT_EQ(bus(), (std::vector<std::string>{"compaction-changed true", "compaction-changed false", "record-changed"}));
  EXPECT_FALSE(state->services.live_turns.is_compacting(kChat));

  // Nothing new to fold: no second summary is asked for, and one marker stays.
  model->push({done_with_text("again")});
  compact(model);
  EXPECT_EQ(model->requests().size(), 2u);
  EXPECT_EQ(stored().messages.size(), 4u);
  EXPECT_TRUE(bus().empty());
}

// A custom endpoint keeps a window of 8,192 tokens: the limit is 1 and every chat passes it.
TEST_F(Compaction, AShortChatOnASmallWindowMakesNoSummaryCall) {
  ASSERT_TRUE(state->services.chats->save_session(
      session_with({user("u1", "teach me"), assistant("a1", {text_block("sure")}, "stop"), user("u2", "more")})));
  auto model = engine(8'192);
  for (bool after_turn : {false, true}) compact(model, after_turn);
  EXPECT_TRUE(model->requests().empty());
  EXPECT_EQ(stored().messages.size(), 3u);
  EXPECT_TRUE(bus().empty());
}

TEST_F(Compaction, AChatOutgrowingASmallWindowIsStillCompacted) {
  auto model = engine(24'000);
  model->push({done_with_text("The learner wants W.")});
  model->push({done_with_text("The learner wants X.")});
  compact(model);
  // Each of the two long messages alone passes what a request may hold: each goes in a piece
  // of its own, cut to fit.
  ASSERT_EQ(model->requests().size(), 2u);
  const auto session = stored();
  ASSERT_EQ(session.messages.size(), 4u);
  const auto& marker = std::get<store::session::MarkerMessage>(session.messages[3]);
  EXPECT_EQ((*marker.details)["firstKeptMessageId"], "u2");
}

// A tool result too large for any piece is read only in part: the piece that folds it carries,
// before its raw text, what the learner asked of it and what the tutor said of it, so that the
// summary keeps what mattered even where the cut fell.
TEST_F(Compaction, APieceFoldingALargeToolResultKeepsWhatTheLearnerAndTheTutorSaidOfIt) {
  Json result = tool_result("t1", "c1", "read_log");
  std::string raw;
  for (int group = 1; group <= 30; ++group) raw += "GROUP " + std::to_string(group) + " " + std::string(4'000, 'r') + "\n";
  result["content"] = Json::array({text_block(raw)});
  auto record = session_with({user("u1", "Read the log: which group shows the leak?"),
                              assistant("a1", {text_block("Reading it."), tool_call("c1", "read_log")}),
                              result,
                              assistant("a2", {text_block("GROUP 27 shows the leak: its heap grows.")}, "stop"),
                              user("u2", "more " + std::string(80'000, 'z')),
                              assistant("a3", {text_block("sure")}, "stop"), user("u3", "and?")});
  ASSERT_TRUE(state->services.chats->save_session(record));
  auto model = engine(24'000);
  for (int i = 0; i < 8; ++i) model->push({done_with_text("The learner wants W.")});
  compact(model);
  bool folded = false;
  for (const auto& request : model->requests()) {
    for (const auto& message : request.messages) {
      for (const auto& part : message.parts) {
        const auto* folded_result = std::get_if<engine::ToolResultPart>(&part);
        if (folded_result == nullptr) continue;
        std::string text;
        for (const auto& item : folded_result->content) {
          if (const auto* t = std::get_if<engine::ToolResultText>(&item)) text += t->text;
        }
        if (text.find("GROUP 1 ") == std::string::npos) continue;
        folded = true;
        // The raw text was cut: its later groups are gone.
        EXPECT_EQ(text.find("GROUP 27 rrr"), std::string::npos);
        const auto asked = text.find("which group shows the leak?");
        const auto said = text.find("GROUP 27 shows the leak");
        const auto raw_start = text.find("GROUP 1 ");
        EXPECT_NE(asked, std::string::npos);
        EXPECT_NE(said, std::string::npos);
        EXPECT_LT(asked, raw_start);
        EXPECT_LT(said, raw_start);
      }
    }
  }
  EXPECT_TRUE(folded);
}

// Thinking cut to fit a piece no longer matches its provider's seal, which would refuse it: the
// piece sends it unsealed.
TEST_F(Compaction, ThinkingCutToFitAPieceLosesItsSeal) {
  ASSERT_TRUE(state->services.chats->save_session(session_with(
      {user("u1", "teach me " + std::string(80'000, 'x')),
       assistant("a1", {Json{{"type", "thinking"}, {"text", std::string(80'000, 't')}, {"signature", "sig"}},
                        text_block("sure")}, "stop"),
       user("u2", "more")})));
  auto model = engine(24'000);
  for (int i = 0; i < 3; ++i) model->push({done_with_text("The learner wants W.")});
  compact(model);
  bool cut = false;
  for (const auto& request : model->requests()) {
    for (const auto& message : request.messages) {
      for (const auto& part : message.parts) {
        const auto* thinking = std::get_if<engine::ThinkingPart>(&part);
        if (thinking == nullptr) continue;
        EXPECT_TRUE(thinking->text.ends_with(" [...]"));
        EXPECT_FALSE(thinking->signature);
        cut = true;
      }
    }
  }
  EXPECT_TRUE(cut);
}

// A custom model's 8,192 tokens, most of them taken by the tutor's prompt: a chat of a few
// replies (their usage reported by the endpoint) is summarised once they leave too little room
// for the next exchange, the summary asked for at most an eighth of the room and the tail kept
// within a quarter, so that the next request fits. A newest reply larger than that quarter is
// folded too: the summary then replaces the whole live context.
TEST_F(Compaction, ATightWindowIsCompactedBeforeTheNextRequestWouldOverflow) {
  auto model = engine(8'192);
  const ResolvedEngine resolved{{"anthropic", "m1"}, 0, std::nullopt, model};
  auto prompt_of = [&](const store::session::SessionRecord& record) {
    return turn_prompt_tokens(state->services, record, resolved, load_settings(state->services));
  };
  const std::uint64_t prompt = prompt_of(session_with({}));
  ASSERT_LT(prompt, 7'500u);
  const std::uint64_t room = 8'192 - prompt;
  // A reply of `bytes` of text, whose request the endpoint counted as `context` less its 250 output tokens.
  auto reply = [&](std::string id, std::uint64_t context, std::uint64_t bytes) {
    Json message = assistant(std::move(id), {text_block(std::string(bytes, 'r'))}, "stop");
    message["usage"] = {{"inputTokens", context - 250}, {"outputTokens", 250}};
    return message;
  };
  const std::uint64_t within_tail = room - 600;  // bytes / 4: a little under a quarter of the room
  // Usage that leaves more than half the room: nothing is asked.
  ASSERT_TRUE(state->services.chats->save_session(
      session_with({user("u1", "teach me"), reply("a1", prompt + 300, within_tail), user("u2", "more"),
                    reply("a2", prompt + room / 2 - 10, within_tail)})));
  compact(model);
  EXPECT_TRUE(model->requests().empty());

  // Past it: the older part is folded, the newest reply and the message it answered kept.
  ASSERT_TRUE(state->services.chats->save_session(session_with(
      {user("u1", "teach me " + std::string(2'000, 'x')), reply("a1", prompt + 600, within_tail), user("u2", "more"),
       reply("a2", prompt + 900, within_tail), user("u3", "again"), reply("a3", prompt + room / 2 + 10, within_tail)})));
  // Its usage counts the requests a little sparser than their estimates: the room is the
  // endpoint's, and the summary is asked for an eighth of it, at least the shortest reply.
  const double scale = store::session::prompt_token_scale(stored(), prompt, 8'192);
  ASSERT_LT(scale, 1.0);
  const std::uint64_t counted_room = 8'192 - static_cast<std::uint64_t>(static_cast<double>(prompt) * scale);
  model->push({done_with_text("The learner wants X.")});
  compact(model);
  auto requests = model->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].max_output_tokens, std::max(counted_room / 8, engine::kReplyFloorTokens));
  auto session = stored();
  ASSERT_EQ(session.messages.size(), 7u);
  EXPECT_EQ((*std::get<store::session::MarkerMessage>(session.messages.back()).details)["firstKeptMessageId"], "u3");

  // A reply that alone outgrows the kept quarter (as one cut at the window's end does).
  for (auto& message : session_with({user("u4", "go on"), reply("a4", 8'192, room * 2)}).messages) {
    session.messages.push_back(std::move(message));
  }
  ASSERT_TRUE(state->services.chats->save_session(session));
  model->push({done_with_text("The learner wants Y.")});
  compact(model);
  requests = model->requests();
  ASSERT_EQ(requests.size(), 2u);
  session = stored();
  ASSERT_EQ(session.messages.size(), 10u);
  const auto& marker = std::get<store::session::MarkerMessage>(session.messages.back());
  EXPECT_EQ((*marker.details)["firstKeptMessageId"], marker.id);
  const auto sent = store::session::build_model_transcript_default(session);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]["content"].get<std::string>().ends_with("The learner wants Y."));
}

// A window that leaves little room beside the prompt (a refusal naming 7,000 left some 60 tokens):
// no summary is asked for less than the shortest reply, none at all where the room cannot hold
// that and a reply beside it, the ask states the summary's room, and a summary cut at its cap
// never stands for the history.
TEST_F(Compaction, NoSummaryIsAskedForLessThanTheShortestReplyNorKeptCut) {
  const ResolvedEngine probe{{"anthropic", "m1"}, 0, std::nullopt, engine(8'192)};
  const std::uint64_t prompt =
      turn_prompt_tokens(state->services, session_with({}), probe, load_settings(state->services));
  for (const std::uint64_t room : {60u, 200u, 400u, 700u, 1'200u, 4'000u}) {
    for (const bool cut : {false, true}) {
      SCOPED_TRACE("room " + std::to_string(room) + (cut ? ", the summary cut" : ""));
      const std::uint64_t window = prompt + room;
      auto model = engine(window);
      // Counts that agree with the estimate (a scale of 1): the newest request held some seven
      // tenths of the room and its reply two more, past the limit.
      auto text = [&](double share) { return std::string(static_cast<std::size_t>(share * room * 4) + 1, 'x'); };
      auto record = session_with({user("u1", text(0.4)), assistant("a1", {text_block(text(0.1))}, "stop"),
                                  user("u2", text(0.2)), assistant("a2", {text_block(text(0.05))}, "stop")});
      auto estimate = [&](std::size_t i) { return store::session::estimated_message_tokens(record.messages[i]); };
      std::get<store::session::AssistantMessage>(record.messages[1]).usage =
          Json{{"inputTokens", prompt + estimate(0)}, {"outputTokens", estimate(1)}};
      std::get<store::session::AssistantMessage>(record.messages[3]).usage =
          Json{{"inputTokens", prompt + estimate(0) + estimate(1) + estimate(2)}, {"outputTokens", room / 5}};
      ASSERT_TRUE(state->services.chats->save_session(record));
      engine::EngineReply summary;
      summary.parts.emplace_back(engine::TextPart{"The learner wants X."});
      const engine::StopReason stop = cut ? engine::StopReason::length : engine::StopReason::stop;
      model->push({engine::EngineEvent{engine::Done{summary, stop}}});
      compact(model);
      const auto requests = model->requests();
      if (room < 2 * engine::kReplyFloorTokens) {
        EXPECT_TRUE(requests.empty());
      } else {
        ASSERT_FALSE(requests.empty());
      }
      for (const auto& request : requests) {
        ASSERT_TRUE(request.max_output_tokens);
        EXPECT_GE(*request.max_output_tokens, engine::kReplyFloorTokens);
        const auto& ask = std::get<engine::TextPart>(request.messages.back().parts.back()).text;
        const std::string room = "it must fit in " + std::to_string(*request.max_output_tokens) + " tokens";
        EXPECT_NE(ask.find(room), std::string::npos) << ask;
      }
      const bool summarised = std::ranges::any_of(stored().messages, [](const auto& message) {
        return store::session::is_compaction_marker(message);
      });
      EXPECT_EQ(summarised, !requests.empty() && !cut);
    }
  }
}

// An endpoint whose tokenizer counts more finely than the estimate (here a quarter more than
// bytes / 4, as its reported usage shows): the chat is planned in its counts, so the prompt
// takes more of the window and the summary is asked for an eighth of the smaller room.
TEST_F(Compaction, ATightWindowIsPlannedInTheEndpointsOwnCounts) {
  auto model = engine(16'000);
  const ResolvedEngine resolved{{"anthropic", "m1"}, 0, std::nullopt, model};
  const std::uint64_t prompt = turn_prompt_tokens(state->services, session_with({}), resolved,
                                                  load_settings(state->services));
  auto record = session_with({user("u1", "teach me " + std::string(8'000, 'x')),
                              assistant("a1", {text_block(std::string(8'000, 'y'))}, "stop"), user("u2", "more")});
  // The request that a1 answered held the prompt and u1: counted a quarter over its estimate.
  const std::uint64_t estimated = prompt + store::session::estimated_message_tokens(record.messages[0]);
  const auto counted = estimated * 5 / 4;
  Json usage = {{"inputTokens", counted}, {"outputTokens", 3'000u}};
  std::get<store::session::AssistantMessage>(record.messages[1]).usage = usage;
  ASSERT_TRUE(state->services.chats->save_session(record));
  model->push({done_with_text("The learner wants X.")});
  compact(model);
  const auto requests = model->requests();
  ASSERT_EQ(requests.size(), 1u);
  const double scale = static_cast<double>(counted) / static_cast<double>(estimated);
  const std::uint64_t counted_room = 16'000 - static_cast<std::uint64_t>(static_cast<double>(prompt) * scale);
  EXPECT_EQ(requests[0].max_output_tokens, counted_room / 8);
  EXPECT_LT(*requests[0].max_output_tokens, (16'000 - prompt) / 8);
}

TEST_F(Compaction, APromptLargerThanTheWindowMakesNoCallAndIsLoggedOncePerChat) {
  auto model = engine(1'000);
  LogCapture log;
  for (int i = 0; i < 3; ++i) compact(model);
  EXPECT_TRUE(model->requests().empty());
  EXPECT_EQ(stored().messages.size(), 3u);
  EXPECT_TRUE(bus().empty());
  const std::string text = log.text();
  const std::string note = "the system prompt alone exceeds the model's context window chat=chat_test";
  const auto first = text.find(note);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(note, first + 1), std::string::npos) << text;
}

// A chat in which one reply calls `read` twice on a long attachment (a2, its results r0 and r1
// of some `page_tokens` each), then answers (a3, some `answer_tokens`); the newest message is
// `newest_tokens` long.
std::vector<Json> read_exchange_chat(std::uint64_t newest_tokens, std::uint64_t page_tokens = 8'000,
                                     std::uint64_t answer_tokens = 2'000) {
  auto result = [page_tokens](std::string id, std::string call) {
    Json message = tool_result(std::move(id), std::move(call), "read");
    message["content"] = Json::array({text_block("page " + std::string(4 * page_tokens, 'p'))});
    return message;
  };
  return {user("u1", "teach me " + std::string(120'000, 'x')),
          assistant("a1", {text_block("sure")}, "stop"),
          user("u2", "read the attachment twice"),
          assistant("a2", {text_block("reading " + std::string(4'000, 'q')), tool_call("call_0", "read", {{"offset", 0}}),
                           tool_call("call_1", "read", {{"offset", 1}})}),
          result("r0", "call_0"),
          result("r1", "call_1"),
          assistant("a3", {text_block(std::string(4 * answer_tokens, 'a'))}, "stop"),
          user("u3", std::string(4 * newest_tokens, 'n'))};
}

// What the chat's next request sends, on both wires, checked as the hosted APIs check it.
void expect_well_formed_on_both_wires(const store::session::SessionRecord& session) {
  engine::EngineRequest request;
  request.model = "m1";
  request.system = "You teach.";
  request.messages = agents::turn::engine_transcript(session, true);
  engine::ModelSpec spec;
  spec.id = "m1";
  spec.max_output_tokens = 4'096;
  const Json chat = Json::parse(providers::openai::encode_chat_completions_request(spec, request));
  EXPECT_EQ(chat_completions_order_fault(chat), std::nullopt) << chat["messages"].dump().substr(0, 2'000);
  const Json messages = Json::parse(providers::anthropic::encode_anthropic_request(spec, request));
  EXPECT_EQ(anthropic_order_fault(messages), std::nullopt);
  const Json input = Json::parse(providers::chatgpt::encode_responses_request("m1", request));
  EXPECT_EQ(responses_order_fault(input), std::nullopt);
}

// Wherever the kept tail's size would end inside the tool exchange, it begins where an exchange
// does: after the results (the exchange folded, so that a long one never outgrows the window
// verbatim), or at the reply holding the calls. A tail that began at a result would send it
// after the summary with no call before it, which the hosted wires refuse.
TEST_F(Compaction, TheKeptTailBeginsWhereAnExchangeStarts) {
  struct Case {
    std::uint64_t window;
    std::uint64_t newest_tokens;
    std::uint64_t page_tokens;
    std::uint64_t answer_tokens;
    std::string kept;
  };
  const Case cases[] = {
      // At 64,000 the tail of 20,000 tokens would end at: u3, a3, r1, r0, a2.
      {64'000, 21'000, 8'000, 2'000, "u3"},
      {64'000, 19'000, 8'000, 2'000, "a3"},
      {64'000, 11'000, 8'000, 2'000, "a3"},
      {64'000, 5'000, 8'000, 2'000, "a3"},
      {64'000, 1'500, 8'000, 2'000, "a2"},
      // A tight window keeps what fits in a quarter of the room beside the prompt (`tail`
      // below, some 3,600 tokens at 24,000): the newest message alone; it and the answer, r1
      // not fitting beside them; or those and r1, r0 not fitting. Their sizes are given less
      // than that tail.
      {24'000, 150, 1'200, 400, "u3"},
      {24'000, 1'000, 1'200, 400, "a3"},
      {24'000, 1'800, 1'200, 400, "a3"},
  };
  const ResolvedEngine resolved{{"anthropic", "m1"}, 0, std::nullopt, engine(24'000)};
  const auto counted_prompt = static_cast<std::uint64_t>(
      static_cast<double>(turn_prompt_tokens(state->services, session_with({}), resolved, load_settings(state->services))) *
      store::session::kUncountedTokenScale);
  const auto tail = static_cast<std::uint64_t>(static_cast<double>(verbatim_tail_tokens(24'000, counted_prompt)) /
                                               store::session::kUncountedTokenScale);
  for (const Case& c : cases) {
    const std::uint64_t newest = c.window == 24'000 ? tail - c.newest_tokens : c.newest_tokens;
    SCOPED_TRACE(std::to_string(c.window) + " " + std::to_string(newest));
    ASSERT_TRUE(
        state->services.chats->save_session(session_with(read_exchange_chat(newest, c.page_tokens, c.answer_tokens))));
    auto model = engine(c.window);
    for (int i = 0; i < 10; ++i) model->push({done_with_text("The learner read the attachment.")});
    compact(model);
    const auto session = stored();
    const auto latest = store::session::latest_compaction_marker(session);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->details.first_kept_message_id, c.kept);
    expect_well_formed_on_both_wires(session);
  }
}

// A chat stored with a marker whose kept message is a tool result (as an earlier build chose):
// the results whose call the summary folded are not sent as tool results.
TEST_F(Compaction, AStoredMarkerKeepingAToolResultIsStillSentWellFormed) {
  for (const std::string kept : {"r0", "r1"}) {
    SCOPED_TRACE(kept);
    auto messages = read_exchange_chat(100);
    messages.push_back(Json{{"role", "custom"},
                            {"id", "cmp_1"},
                            {"customType", "compaction"},
                            {"content", "The learner asked for the attachment."},
                            {"display", true},
                            {"details", {{"firstKeptMessageId", kept}}}});
    const auto session = session_with(std::move(messages));
    expect_well_formed_on_both_wires(session);
    const auto sent = store::session::build_model_transcript_default(session);
    EXPECT_TRUE(std::ranges::none_of(sent, [](const Json& m) { return m.value("role", "") == "toolResult"; }));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().value("role", ""), "user");
  }
}

// A reply that failed or was stopped keeps its complete calls: on every wire they go answered,
// whether a learner message follows or nothing does (a continue), in a kept tail or whole.
TEST(FailedReplyOnTheWire, ItsCallsAreSentAnsweredOnEveryWire) {
  for (const std::string stop : {"aborted", "error"}) {
    for (const bool then_message : {true, false}) {
      SCOPED_TRACE(stop + (then_message ? " then a message" : " then a continue"));
      std::vector<Json> messages = {
          user("u1", "old"), assistant("a0", {text_block("Sure.")}, "stop"),
          Json{{"role", "custom"}, {"id", "cmp_1"}, {"customType", "compaction"}, {"content", "S"},
               {"details", {{"firstKeptMessageId", "u2"}}}},
          user("u2", "Look it up."),
          assistant("a1", {text_block("Let me."), tool_call("toolu_a", "lookup"), tool_call("toolu_b", "lookup")}, stop,
                    stop == "error")};
      if (then_message) messages.push_back(user("u3", "And?"));
      expect_well_formed_on_both_wires(session_with(std::move(messages)));
    }
  }
}

TEST(CompactionTail, TwentyThousandTokensOrHalfTheRoomBesideThePrompt) {
  EXPECT_EQ(verbatim_tail_tokens(std::nullopt, 7'000), 20'000u);
  EXPECT_EQ(verbatim_tail_tokens(200'000, 7'000), 20'000u);
  EXPECT_EQ(verbatim_tail_tokens(60'000, 8'000), 20'000u);
  EXPECT_EQ(verbatim_tail_tokens(48'000, 8'000), 20'000u);
  EXPECT_EQ(verbatim_tail_tokens(45'000, 8'000), 18'500u);
  // A tight window keeps a quarter of the room beside the prompt.
  EXPECT_EQ(verbatim_tail_tokens(24'000, 8'000), 4'000u);
  EXPECT_EQ(verbatim_tail_tokens(8'192, 6'500), 423u);
  EXPECT_EQ(verbatim_tail_tokens(8'192, 8'192), 20'000u);  // no room: the caller makes no call
}

TEST_F(Compaction, FailuresChangeNothingAndAreLogged) {
  struct Case {
    std::vector<engine::EngineEvent> events;
    std::string logged;
  };
  const Case cases[] = {
      {{done_with_text(" \n \n")}, "error=DiscardedEmptySummary"},
      {{engine::EngineEvent{engine::TextDelta{"partial"}}}, "error=DiscardedEmptySummary"},  // no Done
      {{engine::EngineEvent{engine::Failed{{}, engine::EngineError{"overloaded now", engine::EngineErrorKind::overloaded}}}},
       "error=\"compaction summary failed: overloaded now\""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto model = engine();
    model->push(c.events);
    compact(model);
    EXPECT_EQ(stored().messages.size(), 3u) << c.logged;
    EXPECT_NE(log.text().find("compaction skipped chat=chat_test " + c.logged), std::string::npos) << log.text();
    EXPECT_FALSE(state->services.live_turns.is_compacting(kChat));
    EXPECT_EQ(bus(), (std::vector<std::string>{"compaction-changed true", "compaction-changed false"})) << c.logged;
  }
}

// A run in pieces that stops short (here its second piece fails) keeps what it summarised: the
// marker names where its last piece ended, and the next compaction goes on from there with
// that summary instead of starting again.
TEST_F(Compaction, ARunThatStopsShortKeepsItsSummarySoFar) {
  auto model = engine();
  model->push({done_with_text("The learner wants W.")});
  model->push({engine::EngineEvent{engine::Failed{{}, engine::EngineError{"overloaded now", engine::EngineErrorKind::overloaded}}}});
  LogCapture log;
  compact(model);
  auto session = stored();
  ASSERT_EQ(session.messages.size(), 4u);
  auto latest = store::session::latest_compaction_marker(session);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->details.first_kept_message_id, "a1");
  EXPECT_TRUE(latest->marker->content.ends_with("The learner wants W."));
  EXPECT_NE(log.text().find("compaction summary failed: overloaded now"), std::string::npos) << log.text();
  EXPECT_EQ(bus(), (std::vector<std::string>{"compaction-changed true", "compaction-changed false", "record-changed"}));

  model->push({done_with_text("The learner wants X.")});
  compact(model);
  const auto requests = model->requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& carried = std::get<engine::TextPart>(requests[2].messages.front().parts.at(0)).text;
  EXPECT_TRUE(carried.ends_with("The learner wants W.")) << carried;
  session = stored();
  latest = store::session::latest_compaction_marker(session);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->details.first_kept_message_id, "u2");
}

TEST_F(Compaction, WithinTheLimitNothingHappens) {
  auto model = engine(std::nullopt);  // the threshold alone (150,000 by default)
  compact(model);
  EXPECT_TRUE(model->requests().empty());
  EXPECT_EQ(stored().messages.size(), 3u);
  EXPECT_TRUE(bus().empty());
}

// The admission's own verdict on the chat it read: "not due" must never hide a compaction the
// plan would make (a window the chat outgrows); it may leave a declined one to the plan.
TEST_F(Compaction, TheAdmissionsVerdictNeverHidesAPlannedCompaction) {
  struct Case {
    std::optional<std::uint64_t> window;
    bool due;
  };
  for (const Case& c : {Case{32'000, true}, Case{24'000, true}, Case{std::nullopt, false}}) {
    ResolvedEngine resolved{{"anthropic", "m1"}, 0, std::nullopt, engine(c.window)};
    EXPECT_EQ(compaction_may_be_due(state->services, stored(), resolved), c.due) << c.window.value_or(0);
  }
  EXPECT_FALSE(compaction_may_be_due(state->services, stored(), ResolvedEngine{{"anthropic", "m1"}, 0, std::nullopt, nullptr}));
}

TEST_F(Compaction, AfterATurnItStaysOutOfARunningTurn) {
  auto model = engine();
  model->push({done_with_text("summary")});
  model->push({done_with_text("summary")});  // the second piece
  ASSERT_TRUE(state->services.live_turns.begin_live_turn(kChat));
  compact(model, /*after_turn=*/true);
  EXPECT_TRUE(model->requests().empty());
  EXPECT_EQ(stored().messages.size(), 3u);
  // The turn's own admission compacts while it holds the claim.
  compact(model, /*after_turn=*/false);
  EXPECT_EQ(stored().messages.size(), 4u);
}

TEST_F(Compaction, AfterATurnItChoosesTheChatsBackgroundEngineItself) {
  auto model = engine();
  model->push({done_with_text("summary")});
  model->push({done_with_text("summary")});  // the second piece
  source->engine = model;
  store_chat(store::session::ModelRef{"chatgpt-subscription", "gpt-x"});  // no background use
  runtime.block_on(compact_conversation(services_handle(state), kChat));
  EXPECT_EQ(source->background_opens, 0);

  store_chat(store::session::ModelRef{"anthropic-api", "m1"});
  runtime.block_on(compact_conversation(services_handle(state), kChat));
  EXPECT_EQ(source->background_opens, 1);
  EXPECT_EQ(stored().messages.size(), 4u);
}

// After a turn, the record its last save wrote decides whether to compact; the compaction
// itself works on the file, which the learner's next message may have grown meanwhile.
TEST_F(Compaction, AfterATurnTheSavedRecordDecidesAndTheFileIsCompacted) {
  auto model = engine();
  model->push({done_with_text("summary")});
  model->push({done_with_text("summary")});  // the second piece
  source->engine = model;
  store_chat(store::session::ModelRef{"anthropic-api", "m1"});
  auto saved = std::make_shared<const store::session::SessionRecord>(stored());
  auto grown = stored();
  auto next_input = session_with({user("u3", "and the next question")});
  grown.messages.push_back(std::move(next_input.messages.front()));
  ASSERT_TRUE(state->services.chats->save_session(grown));

  runtime.block_on(compact_conversation(services_handle(state), kChat, saved));
  EXPECT_EQ(source->background_opens, 1);
  const auto after = stored();
  EXPECT_EQ(after.messages.size(), 5u);  // the four and the summary's marker
  const bool kept = std::ranges::any_of(after.messages, [](const store::session::StoredMessage& message) {
    const auto* input = std::get_if<store::session::UserMessage>(&message);
    return input != nullptr && input->content == "and the next question";
  });
  EXPECT_TRUE(kept);

  // A saved record under every limit leaves the chat alone, whatever the file holds.
  auto small = std::make_shared<store::session::SessionRecord>(session_with({user("u1", "hi")}));
  small->settings = store::session::SessionModelSettings{store::session::ModelRef{"anthropic-api", "m1"}, std::nullopt, {}};
  model->push({done_with_text("summary")});
  store_chat(store::session::ModelRef{"anthropic-api", "m1"});
  runtime.block_on(compact_conversation(services_handle(state), kChat, small));
  EXPECT_EQ(stored().messages.size(), 3u);
  EXPECT_EQ(model->requests().size(), 2u);
}

TEST_F(Compaction, StalledSummaryIsCancelledAfterTheTimeLimit) {
  base::ManualClock clock;
  auto model = engine();
  model->push(EngineScript{{}, /*wait_for_cancel=*/true});
  LogCapture log;
  auto running = std::async(std::launch::async, [&] { compact(model, false, clock); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kSummaryTimeLimit - 1ms);
  EXPECT_EQ(running.wait_for(20ms), std::future_status::timeout);
  EXPECT_TRUE(state->services.live_turns.is_compacting(kChat));
  clock.advance(1ms);
  running.get();
  EXPECT_FALSE(state->services.live_turns.is_compacting(kChat));
  EXPECT_NE(log.text().find("compaction skipped chat=chat_test error=\"compaction summary timed out after 120 s\""),
            std::string::npos)
      << log.text();
  EXPECT_EQ(stored().messages.size(), 3u);
}

TEST_F(Compaction, AbortOfTheAdmittedTurnStopsItsCompaction) {
  auto model = engine();
  model->push(EngineScript{{}, /*wait_for_cancel=*/true});
  auto turn = state->services.live_turns.begin_live_turn(kChat);
  ASSERT_TRUE(turn);
  LogCapture log;
  auto running = std::async(std::launch::async, [&] { compact(model); });
  for (int i = 0; i < 10000 && model->requests().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(model->requests().size(), 1u);
  (*turn)->cancel.cancel();
  running.get();
  EXPECT_NE(log.text().find("compaction skipped chat=chat_test error=\"compaction summary cancelled\""), std::string::npos)
      << log.text();
  EXPECT_EQ(stored().messages.size(), 3u);
}

// A step refused for the context size, naming a window smaller than the one stated (a server
// restarted smaller): the turn's working record is summarised in that window before the
// turn's message, which stays with what followed it, and the compaction is announced. Where
// the message alone passes the named window, nothing is summarised and the record stays.
TEST_F(Compaction, ARefusedStepIsMetBySummarisingTheChatBeforeItsMessageInTheNamedWindow) {
  struct Case {
    std::string message;
    bool refits;
  };
  for (const Case& c : {Case{"more", true}, Case{"paste " + std::string(140'000, 'z'), false}}) {
    SCOPED_TRACE(c.refits);
    auto model = engine(200'000);
    for (int i = 0; i < 4; ++i) model->push({done_with_text("The learner wants X.")});
    Json refused = assistant("r1", {}, "error", true);
    refused["provider"] = "anthropic";
    refused["model"] = "m1";
    refused["contextRefusal"] = Json{{"window", 32'000}, {"statedWindow", 200'000}};
    auto working = session_with({user("u1", "teach me " + std::string(80'000, 'x')),
                                 assistant("a1", {text_block("sure " + std::string(80'000, 'y'))}, "stop"),
                                 user("u2", c.message), refused});
    ResolvedEngine resolved{{"anthropic", "m1"}, 0, std::nullopt, model};
    const Refit refit = runtime.block_on(
        compact_for_refused_step(services_handle(state), resolved, working, base::CancelSignal{}));
    EXPECT_EQ(refit.summary, c.refits ? RefitSummary::whole : RefitSummary::none);
    if (!c.refits) {
      EXPECT_EQ(working.messages.size(), 4u);
      EXPECT_TRUE(model->requests().empty());
      EXPECT_TRUE(bus().empty());
      continue;
    }
    ASSERT_EQ(working.messages.size(), 5u);
    EXPECT_TRUE(store::session::is_compaction_marker(working.messages[2]));
    EXPECT_EQ(store::session::stored_message_id(working.messages[3]), "u2");
    // The refused reply gave way to the record of what it named, out of view.
    EXPECT_EQ(store::session::stored_message_id(working.messages[4]), "r1");
    const auto* answered = std::get_if<store::session::MarkerMessage>(&working.messages[4]);
    ASSERT_NE(answered, nullptr);
    EXPECT_FALSE(answered->display);
    EXPECT_EQ(store::session::answered_refusal_reply(working.messages[4])->context_refusal->window, 32'000u);
    // The summary replaced what came before the message; the message is still sent.
    EXPECT_EQ(store::session::live_context_start(working), 2u);
    EXPECT_GE(model->requests().size(), 1u);
    for (const auto& request : model->requests()) {
      const auto shares = request_shares(request);
      const std::uint64_t estimated = shares.instructions + shares.history + shares.message;
      const auto counted =
          static_cast<std::uint64_t>(static_cast<double>(estimated) * store::session::kUncountedTokenScale);
      ASSERT_TRUE(request.max_output_tokens);
      EXPECT_LE(counted + *request.max_output_tokens, 32'000u);
    }
    EXPECT_EQ(bus(), (std::vector<std::string>{"compaction-changed true", "compaction-changed false"}));
  }
}

// A step not sent for passing the stated window names none; its refit's summary, planned in that
// window, is refused by an endpoint that holds less and names it. The refused step's record
// then names that window, so that the chat's next message plans in it as a turn's refusal
// teaches, and the summary is planned once more in it. When that one fails too, the record the
// turn saves still names the window.
TEST_F(Compaction, ASummaryRefusedForTheContextSizeTeachesTheChatTheWindowItNamed) {
  constexpr std::uint64_t kStated = 32'768;
  constexpr std::uint64_t kHeld = 8'192;
  for (const bool served_again : {true, false}) {
    SCOPED_TRACE(served_again);
    auto model = engine(kStated);
    model->push({engine::EngineEvent{engine::Failed{
        {}, engine::EngineError{"the request exceeds the available context size", engine::EngineErrorKind::invalid_request,
                                engine::ContextRefusal{kHeld, 30'000}}}}});
    if (served_again) {
      for (int i = 0; i < 32; ++i) model->push({done_with_text("The learner wants X.")});
    } else {
      model->push(
          {engine::EngineEvent{engine::Failed{{}, engine::EngineError{"overloaded now", engine::EngineErrorKind::overloaded}}}});
    }
    Json refused = assistant("r1", {}, "error", true);
    refused["provider"] = "anthropic";
    refused["model"] = "m1";
    refused["statedWindow"] = kStated;
    refused["contextRefusal"] = Json{{"statedWindow", kStated}};
    auto working = session_with({user("u1", "teach me " + std::string(80'000, 'x')),
                                 assistant("a1", {text_block("sure " + std::string(80'000, 'y'))}, "stop"),
                                 user("u2", "more"), refused});
    ASSERT_EQ(agents::turn::planning_window(working, *model), kStated);
    ResolvedEngine resolved{{"anthropic", "m1"}, 0, std::nullopt, model};
    const Refit refit = runtime.block_on(
        compact_for_refused_step(services_handle(state), resolved, working, base::CancelSignal{}));
    // The chat's next message plans in the window the endpoint named.
    EXPECT_EQ(agents::turn::planning_window(working, *model), kHeld);
    const auto requests = model->requests();
    ASSERT_GE(requests.size(), 2u);
    if (!served_again) {
      EXPECT_EQ(refit.summary, RefitSummary::none);
      ASSERT_TRUE(refit.failure);
      EXPECT_NE(refit.failure->find("compaction summary failed: overloaded now"), std::string::npos);
      const auto* reply = std::get_if<store::session::AssistantMessage>(&working.messages.back());
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->context_refusal->window, kHeld);
      EXPECT_FALSE(reply->context_refusal->prompt_tokens);  // the summary's count measured another prompt
      continue;
    }
    EXPECT_EQ(refit.summary, RefitSummary::whole);
    EXPECT_TRUE(store::session::is_compaction_marker(working.messages[2]));
    EXPECT_EQ(store::session::answered_refusal_reply(working.messages.back())->context_refusal->window, kHeld);
    // The summary planned once more fits the named window.
    for (std::size_t i = 1; i < requests.size(); ++i) {
      const auto shares = request_shares(requests[i]);
      const std::uint64_t estimated = shares.instructions + shares.history + shares.message;
      const auto counted =
          static_cast<std::uint64_t>(static_cast<double>(estimated) * store::session::kUncountedTokenScale);
      ASSERT_TRUE(requests[i].max_output_tokens);
      EXPECT_LE(counted + *requests[i].max_output_tokens, kHeld) << i;
      EXPECT_EQ(requests[i].context_window, kHeld) << i;
    }
  }
}

}  // namespace
}  // namespace corvanel::app::turns
