// POST /api/chats/{id}/steer, /dismiss and /artifact-ui, and the parked dismissals applied
// when a turn settles.
#include "api/router.h"
#include "api/state.h"
#include "app/turns/dismissals.h"
#include "base/async/runtime.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "support/launch_token.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvanel::api {
namespace {

using namespace corvanel::testing;
using corvanel::testing::kLaunch;
using corvanel::testing::kChat;

// Posts steers, dismissals and artifact flags straight to the router's handler, then checks the
// reply, the record on disk and the shared in-memory registries. No port is opened, and a test
// reaches the same services as the routes through the state it built. A steer needs a registered
// turn inbox. A dismissal is written at once when no turn is live and parked while one is, and the
// artifact flag edits a stored message in place. The last test skips the routes and passes parked
// dismissals to the function that applies them.
class ChatInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_app_state(core_config(dir.path()), kLaunch);
    app = build_router(state);
  }

  // A failed ASSERT in here returns from this helper only, so the test body carries on after it.
  // Tests read the result back under kChat.
  void store(std::vector<Json> messages, std::optional<std::string> kind = std::nullopt) {
    ASSERT_TRUE(state->services.chats->save_session(session_with(std::move(messages), std::move(kind))));
  }
  // Two layers are checked: the outer one says whether the load worked, the inner one whether a
  // record exists. EXPECT does not stop the dereference below, so call this only for a chat that
  // has been stored.
  store::session::SessionRecord stored() {
    auto loaded = state->services.chats->load_session(kChat);
    EXPECT_TRUE(loaded && *loaded);
    return **loaded;
  }
  // Blocks until the handler has produced its whole response, so a test can look at the record or
  // the registries right after. The request is a local that outlives the call it is lent to.
  net::Response post(std::string_view route, const Json& body, std::string chat = kChat) {
    auto request = launch_request("POST", "/api/chats/" + chat + "/" + std::string(route), body.dump(),
                                  "application/json");
    return runtime.block_on(app(request));
  }
  static Json json(const net::Response& r) { return Json::parse(r.body_text()); }
  static Json input(Json members) { return Json{{"input", std::move(members)}}; }

  // Members are destroyed in reverse order, so the handler and the state go first, while the
  // runtime and the directory still exist.
  base::Runtime runtime{2};
  TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

TEST_F(ChatInputs, UnknownChatIsCheckedBeforeTheInput) {
  for (const char* route : {"steer", "dismiss", "artifact-ui"}) {
    // The number 5 is no valid input for these routes and nothing is stored, so a 404 instead of a
    // 400 shows that the chat is looked up first.
    const auto r = post(route, Json{{"input", 5}}, "nope");
    EXPECT_EQ(r.status, 404) << route;
    EXPECT_EQ(r.body_text(), R"({"error":"unknown session","code":"not_found"})") << route;
  }
}

TEST_F(ChatInputs, SteerReachesOnlyTheRunningTurnOnceTrimmed) {
  store({user("u1", "hi")});
  // Trimming covers the no-break space U+00A0 as well as ASCII blanks: the id becomes "s1" and the
  // text "slower please", with its inner space kept.
  const Json steer = input({{"type", "steer"}, {"id", "  s1\u00a0"}, {"text", "\n slower please "}});
  // The chat exists but has no inbox yet, so the refusal is a 409 and not a 404.
  const auto refused = post("steer", steer);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body_text(), R"({"error":"no turn is running for this session","code":"not_running"})");

  // Registering an inbox is what makes a turn count as running for steer. The handle is kept to
  // read what the route delivered.
  auto inbox = state->services.job_registry->register_turn_inbox(kChat);
  EXPECT_EQ(post("steer", steer).body_text(), R"({"ok":true})");
  EXPECT_EQ(post("steer", steer).status, 200);  // the same id again: accepted, not added
  auto notes = inbox->take_all();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].id, "s1");
  EXPECT_EQ(notes[0].custom_type, "learner-steer");
  EXPECT_EQ(notes[0].content, "slower please");
  EXPECT_TRUE(notes[0].display);
  EXPECT_FALSE(notes[0].details);
  EXPECT_TRUE(notes[0].timestamp);
  // Answered only once it is on the disk: the learner's message in the chat's record, once.
  const auto messages = stored().messages;
  // One message from the setup plus one steer: the repeated post added nothing to the record
  // either.
  ASSERT_EQ(messages.size(), 2u);
  const auto* kept = std::get_if<store::session::UserMessage>(&messages[1]);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->id, "s1");
  EXPECT_EQ(kept->content, "slower please");

  // After this drain the chat takes no more steers. The next post uses the new id "s2", so its 409
  // cannot come from the repeated id.
  state->services.job_registry->drain_pending_wakes(kChat, {"s1"}, false);
  EXPECT_EQ(post("steer", input({{"type", "steer"}, {"id", "s2"}, {"text", "x"}})).status, 409);
}

TEST_F(ChatInputs, SteerRefusals) {
  store({});
  // With an inbox in place, a missing turn cannot be the reason for a refusal, and each case gets
  // as far as the check of its input.
  state->services.job_registry->register_turn_inbox(kChat);
  // The type is checked first, so a body without any input gets the type message, and the match is
  // case-sensitive. A blank id and a numeric one are reported just like an absent one.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "input.type must be \"steer\""},
      {input({{"type", "Steer"}, {"id", "a"}, {"text", "b"}}), "input.type must be \"steer\""},
      {input({{"type", "steer"}, {"text", "b"}}), "steer.id is required (client-minted)"},
      {input({{"type", "steer"}, {"id", " \t"}, {"text", "b"}}), "steer.id is required (client-minted)"},
      {input({{"type", "steer"}, {"id", 7}, {"text", "b"}}), "steer.id is required (client-minted)"},
      {input({{"type", "steer"}, {"id", "a"}, {"text", "  \n"}}), "steer.text must be non-empty"},
  };
  for (const auto& [body, text] : cases) {
    const auto r = post("steer", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    // The whole body is compared, so these refusals carry no "code" member, unlike the 404 and 409
    // replies.
    EXPECT_EQ(json(r), Json({{"error", text}})) << body.dump();
  }
}

TEST_F(ChatInputs, DismissWhileATurnRunsIsParkedAfterItsChecks) {
  store({});
  // The handle is dropped at once, yet the posts below still find the turn, so the registry keeps
  // it until it is ended.
  ASSERT_TRUE(state->services.live_turns.begin_live_turn(kChat));
  // A missing type is reported as an empty one.
  EXPECT_EQ(json(post("dismiss", input(Json::object()))), Json({{"error", "unknown dismissal type \"\""}}));
  EXPECT_EQ(json(post("dismiss", input({{"type", "dismiss"}, {"toolCallId", "c1"}, {"answer", {{"dismissed", false}}}}))),
            Json({{"error", "the payload must genuinely be a dismissal (dismissed: true)"}}));
  EXPECT_EQ(json(post("dismiss", input({{"type", "dismiss"}, {"toolCallId", "c1"}}))),
            Json({{"error", "dismiss.answer is required"}}));
  EXPECT_EQ(json(post("dismiss", input({{"type", "dismiss-problem"}}))),
            Json({{"error", "dismiss.problemCallId is required"}}));

  // Parked even though nothing of the sort is open: the turn's settlement judges it.
  const auto parked = post("dismiss", input({{"type", "dismiss"}, {"toolCallId", "c1"}, {"answer", {{"dismissed", true}}}}));
  EXPECT_EQ(parked.status, 202);
  EXPECT_EQ(parked.body_text(), R"({"ok":true,"parked":true})");
  EXPECT_EQ(post("dismiss", input({{"type", "dismiss-problem"}, {"problemCallId", "p1"}})).status, 202);
  // Taking the queue also shows its order: the question posted first comes first, then the
  // problem.
  auto queued = state->services.live_turns.take_dismissals(kChat);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(std::get<app::turns::DismissedQuestion>(queued[0]).tool_call_id, "c1");
  EXPECT_EQ(std::get<app::turns::DismissedProblem>(queued[1]).problem_call_id, "p1");
  // Parking leaves the record alone while the turn runs.
  EXPECT_EQ(stored().messages.size(), 0u);
}

TEST_F(ChatInputs, DismissWithoutATurnWritesTheToolResultAtOnce) {
  // A tool call without a matching result is what makes c1 an open question.
  store({assistant("a1", {tool_call("c1", "quiz", {{"question", "?"}})})});
  // Subscribed before the dismissal, so that the change event is there for the receive at the end.
  auto events = state->services.events.subscribe();
  EXPECT_EQ(json(post("dismiss", input({{"type", "dismiss"}, {"toolCallId", "c1"}, {"answer", {{"dismissed", false}}}}))),
            Json({{"error", "the target is not a dangling question, or the payload is not a dismissal"}}));
  // An unknown call id gets the same message as a payload that is no dismissal. While a turn runs,
  // the latter has its own wording.
  EXPECT_EQ(json(post("dismiss", input({{"type", "dismiss"}, {"toolCallId", "c9"}, {"answer", {{"dismissed", true}}}}))),
            Json({{"error", "the target is not a dangling question, or the payload is not a dismissal"}}));
  EXPECT_EQ(json(post("dismiss", input({{"type", "other"}}))), Json({{"error", "unknown dismissal type \"other\""}}));
  EXPECT_EQ(stored().messages.size(), 1u);  // refusals change nothing

  const auto r = post("dismiss", input({{"type", "dismiss"}, {"toolCallId", "c1"}, {"answer", {{"dismissed", true}}}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_text(), R"({"ok":true})");
  const auto session = stored();
  ASSERT_EQ(session.messages.size(), 2u);
  const auto& result = std::get<store::session::ToolResultMessage>(session.messages[1]);
  EXPECT_EQ(result.tool_call_id, "c1");
  EXPECT_EQ(result.tool_name, "quiz");
  // The id is minted by the server, so just its prefix can be checked.
  EXPECT_TRUE(result.id.starts_with("msg_"));
  // This is the default wording, used because the answer has no text. An answer with a "text"
  // member supplies its own, as the last test shows with "skip".
  EXPECT_EQ(std::get<store::session::TextBlock>(result.content.at(0)).text,
            "The learner dismissed this question without answering.");
  EXPECT_EQ(result.details, Json({{"dismissed", true}}));
  EXPECT_FALSE(result.is_error);
  EXPECT_TRUE(session.updated_at);
  auto event = runtime.block_on(events.receive());
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<app::app_event::RecordChanged>(*event).chat_id, kChat);
}

TEST_F(ChatInputs, DismissProblemClosesOnlyTheActiveProblem) {
  // Unlike a question, the problem already has its tool result and is still active. It takes a
  // problem-dismissed marker to close it.
  store({assistant("a1", {tool_call("p1", "problem", {{"statement", "?"}})}), tool_result("r1", "p1", "problem")},
        "practice");
  EXPECT_EQ(json(post("dismiss", input({{"type", "dismiss-problem"}, {"problemCallId", "p0"}}))),
            Json({{"error", "the target is not the active problem"}}));
  EXPECT_EQ(post("dismiss", input({{"type", "dismiss-problem"}, {"problemCallId", "p1"}})).status, 200);
  const auto session = stored();
  ASSERT_EQ(session.messages.size(), 3u);
  const auto& marker = std::get<store::session::MarkerMessage>(session.messages[2]);
  EXPECT_EQ(marker.custom_type, "problem-dismissed");
  EXPECT_EQ(marker.content, "");
  EXPECT_TRUE(marker.display);
  EXPECT_FALSE(marker.details);
  // Closed now: a second dismissal finds no active problem.
  EXPECT_EQ(post("dismiss", input({{"type", "dismiss-problem"}, {"problemCallId", "p1"}})).status, 400);
  // The copy loaded before the refused second attempt is enough here: it is a practice chat that
  // ends in the marker.
  EXPECT_EQ(app::turns::practice_dismissal_messages(session).size(), 2u);
}

TEST_F(ChatInputs, PracticeDismissalMessagesOnlyForADismissedPracticeProblem) {
  // Each line lacks one condition: first a marker in a chat without the practice kind, then a
  // practice chat without a marker.
  EXPECT_TRUE(app::turns::practice_dismissal_messages(session_with({marker("m1", "problem-dismissed")})).empty());
  EXPECT_TRUE(app::turns::practice_dismissal_messages(session_with({}, "practice")).empty());
}

TEST_F(ChatInputs, ArtifactFlagIsStoredOnDemoAndVisualNotesOnly) {
  Json demo = marker("m-demo", "subagent-steer");
  demo["details"] = {{"kind", "demo"}, {"jobId", "j1"}};
  Json research = marker("m-research", "subagent-steer");
  research["details"] = {{"kind", "research"}};
  store({demo, research});

  // An empty messageId passes the check for presence and fails only at the lookup, while the
  // string "true" is not accepted as a boolean.
  const std::pair<Json, std::string> refusals[] = {
      {input({{"inverted", true}}), "input.messageId is required"},
      {input({{"messageId", "m-demo"}, {"inverted", "true"}}), "input.inverted must be a boolean"},
      {input({{"messageId", ""}, {"inverted", true}}), "the target message is not a demo/visual artifact"},
      {input({{"messageId", "m-research"}, {"inverted", true}}), "the target message is not a demo/visual artifact"},
  };
  for (const auto& [body, text] : refusals) {
    const auto r = post("artifact-ui", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(json(r), Json({{"error", text}})) << body.dump();
  }
  const auto before = stored().updated_at;
  EXPECT_EQ(post("artifact-ui", input({{"messageId", "m-demo"}, {"inverted", true}})).body_text(), R"({"ok":true})");
  const auto session = stored();
  // The flag is merged into the existing details, so kind and jobId survive.
  EXPECT_EQ(std::get<store::session::MarkerMessage>(session.messages[0]).details,
            Json({{"kind", "demo"}, {"jobId", "j1"}, {"inverted", true}}));
  // Setting the flag is not counted as activity in the chat: its update time stays as it was.
  EXPECT_EQ(session.updated_at, before);
}

TEST_F(ChatInputs, ParkedDismissalsAreAppliedInOrderAndKeptWhenTheChatCannotBeRead) {
  store({assistant("a1", {tool_call("c1", "quiz"), tool_call("c2", "recall")})});
  // Only c2 is dismissed, so c1 stays open. The problem "p-none" does not exist in this chat.
  std::vector<app::turns::ParkedDismissal> parked{app::turns::DismissedQuestion{"c2", {{"dismissed", true}, {"text", "skip"}}},
                                             app::turns::DismissedProblem{"p-none"}};
  app::turns::apply_pending_dismissals(state->services, kChat, parked);
  auto session = stored();
  // The assistant message plus the result for c2. The entry without a target adds nothing.
  ASSERT_EQ(session.messages.size(), 2u);
  const auto& result = std::get<store::session::ToolResultMessage>(session.messages[1]);
  EXPECT_EQ(result.tool_call_id, "c2");
  EXPECT_EQ(std::get<store::session::TextBlock>(result.content.at(0)).text, "skip");
  // An entry that was judged and found without a target is dropped, not parked again.
  EXPECT_TRUE(state->services.live_turns.take_dismissals(kChat).empty());

  // The learner was told 202: a record that cannot be read keeps them parked, with a warning.
  std::ofstream(dir.path() / "chats" / (kChat + ".json"), std::ios::trunc) << "{ damaged";
  LogCapture log;
  app::turns::apply_pending_dismissals(state->services, kChat, parked);
  // Both entries return, even "p-none", because without a readable record neither could be judged.
  EXPECT_EQ(state->services.live_turns.take_dismissals(kChat).size(), 2u);
  EXPECT_NE(log.text().find("parked dismissals not applied; kept for the next turn chat=chat_test step=load"),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace corvanel::api
