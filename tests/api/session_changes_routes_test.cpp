// The annotation routes, the subject route and the attachment delete route over the router:
// what each answers, what it stores, and what it leaves untouched when it refuses.
#include "api/router.h"
#include "api/state.h"
#include "app/events.h"
#include "base/async/runtime.h"
#include "store/attachments/store.h"
#include "store/session/store.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvanel::api {
namespace {

using namespace corvanel::testing;
using corvanel::testing::kChat;
using corvanel::testing::kLaunch;

// Each test gets its own folder, state and router, with one stored chat of two user messages, m1
// and m2. Requests go through the whole router with the launch token's state, and the helpers then
// look at the result on two levels: the raw file for "nothing was written", the loaded record for
// what was stored.
class SessionChangeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_app_state(core_config(dir.path()), kLaunch);
    app = build_router(state);
    // The helpers below address the chat as kChat, so the record built here must carry that id.
    auto session = session_with({user("m1", "what is entropy?"), user("m2", "and enthalpy?")});
    // A fixed time in place of a current one lets a test tell whether a route touched updatedAt.
    session.updated_at = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(state->services.chats->save_session(session));
  }

  // A missing body sends neither payload nor content type. That differs from an empty object,
  // which is sent as "{}" with the JSON type.
  net::Response call(std::string method, std::string path, std::optional<Json> body = std::nullopt) {
    auto request = launch_request(std::move(method), std::move(path), body ? body->dump() : std::string(),
                                  body ? std::optional<std::string>("application/json") : std::nullopt);
    return runtime.block_on(app(request));
  }
  // Comparing the raw text catches a change in any field, including those a test doesn't name.
  // Rewriting the same bytes would not show.
  std::string file_text() {
    std::ifstream in(dir.path() / "chats" / (kChat + ".json"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  store::session::SessionRecord stored() {
    // The result has two layers, the load itself and the chat within it, hence the double check
    // and double dereference. The caller gets its own copy, which it can edit and save back.
    auto loaded = state->services.chats->load_session(kChat);
    EXPECT_TRUE(loaded && *loaded);
    return **loaded;
  }
  static Json json(const net::Response& r) { return Json::parse(r.body_text()); }
  // Kind and color are valid here, so a refusal of such a body must come from the anchor.
  static Json highlight(Json anchor) {
    return Json{{"kind", "highlight"}, {"color", "key"}, {"anchor", std::move(anchor)}};
  }

  base::Runtime runtime{2};
  TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
  const std::string annotations = "/api/chats/" + kChat + "/annotations";
};

TEST_F(SessionChangeRoutes, CreateStoresTheAnnotationAtTheEndAndAnnouncesIt) {
  // Subscribed before the request, so that the event the request causes is there for the receive
  // below.
  auto events = state->services.events.subscribe();
  // The spaces are deliberate. The message id and the note are trimmed, a label of blanks becomes
  // null, but the quote keeps its leading space because it is text copied from the message.
  const auto made = call("POST", annotations,
                         Json{{"kind", "highlight"},
                              {"color", "exam"},
                              {"anchor", {{"messageId", "  m2 "}, {"quote", " enthalpy"}, {"start", 4}, {"end", 13}}},
                              {"note", "  check this  "},
                              {"label", "   "}});
  ASSERT_EQ(made.status, 201) << made.body_text();
  const Json answer = json(made);
  EXPECT_TRUE(answer["id"].get<std::string>().starts_with("ann_"));
  EXPECT_EQ(answer["kind"], "highlight");
  EXPECT_EQ(answer["color"], "exam");
  // Prefix and suffix were not sent; they are answered as empty strings, whereas an empty label is
  // answered as null.
  EXPECT_EQ(answer["anchor"], Json({{"messageId", "m2"}, {"quote", " enthalpy"}, {"prefix", ""}, {"suffix", ""},
                                    {"start", 4}, {"end", 13}}));
  EXPECT_EQ(answer["note"], "check this");
  EXPECT_EQ(answer["label"], nullptr);
  EXPECT_EQ(app::event_name(*runtime.block_on(events.receive())), "record-changed");

  // A bookmark needs only a message id in its anchor. The same anchor on a highlight is refused
  // for want of a quote.
  const auto bookmark = call("POST", annotations, Json{{"kind", "bookmark"}, {"color", nullptr}, {"anchor", {{"messageId", "m1"}}}});
  ASSERT_EQ(bookmark.status, 201) << bookmark.body_text();
  EXPECT_EQ(json(bookmark)["color"], nullptr);
  auto record = stored();
  ASSERT_EQ(record.annotations.items.size(), 2u);
  // The first annotation made is still at index 0, so the bookmark was added behind it.
  EXPECT_EQ(record.annotations.items[0].id, answer["id"]);
  EXPECT_EQ(record.updated_at, "2026-01-01T00:00:00.000Z");  // annotations leave updatedAt alone
}

TEST_F(SessionChangeRoutes, CreateRefusalsNameTheirCauseAndWriteNothing) {
  // Both texts are one character over their limit, 4000 for the anchor's texts and 500 for note
  // and label.
  const std::string long_text(4001, 'x');
  const std::string long_note(501, 'n');
  struct Case {
    Json body;
    int status;
    Json answer;
  };
  // Rows that test another field use this anchor, so that it can't be the cause of their refusal.
  const Json ok_anchor = {{"messageId", "m1"}, {"quote", "entropy"}};
  // A few rows pin choices that are easy to change by accident. A body that is not an object is
  // reported as a bad kind, a blank message id as an unknown message and not as a malformed
  // anchor, and a highlight without any color gets the same answer as one with a wrong color.
  // Kinds are compared with their case.
  const Case cases[] = {
      {Json::array(), 400, {{"error", "kind must be \"highlight\" or \"bookmark\""}, {"code", "bad_kind"}}},
      {{{"kind", "Highlight"}, {"anchor", ok_anchor}}, 400,
       {{"error", "kind must be \"highlight\" or \"bookmark\""}, {"code", "bad_kind"}}},
      {{{"kind", "bookmark"}, {"color", "key"}, {"anchor", ok_anchor}}, 400,
       {{"error", "a bookmark has no color (send null)"}, {"code", "bad_color"}}},
      {{{"kind", "highlight"}, {"anchor", ok_anchor}}, 400,
       {{"error", "a highlight's color must be one of: key, exam, confusing"}, {"code", "bad_color"}}},
      {{{"kind", "highlight"}, {"color", "red"}, {"anchor", ok_anchor}}, 400,
       {{"error", "a highlight's color must be one of: key, exam, confusing"}, {"code", "bad_color"}}},
      {highlight(nullptr), 400, {{"error", "anchor must be an object"}, {"code", "bad_anchor"}}},
      {highlight({{"messageId", "   "}, {"quote", "q"}}), 400,
       {{"error", "anchor.messageId does not name a message in this session"}, {"code", "unknown_message"}}},
      {highlight({{"messageId", "m9"}, {"quote", "q"}}), 400,
       {{"error", "anchor.messageId does not name a message in this session"}, {"code", "unknown_message"}}},
      {highlight({{"messageId", "m1"}, {"quote", 5}}), 400,
       {{"error", "anchor.quote must be a string"}, {"code", "bad_anchor"}}},
      {highlight({{"messageId", "m1"}, {"quote", "q"}, {"suffix", long_text}}), 400,
       {{"error", "anchor.suffix is longer than 4000 characters"}, {"code", "too_long"}}},
      {highlight({{"messageId", "m1"}, {"quote", "q"}, {"start", -1}}), 400,
       {{"error", "anchor.start must be a non-negative integer"}, {"code", "bad_anchor"}}},
      {highlight({{"messageId", "m1"}, {"quote", "q"}, {"end", 2.5}}), 400,
       {{"error", "anchor.end must be a non-negative integer"}, {"code", "bad_anchor"}}},
      {highlight({{"messageId", "m1"}, {"quote", "q"}, {"start", 5}, {"end", 4}}), 400,
       {{"error", "anchor.start must not exceed anchor.end"}, {"code", "bad_anchor"}}},
      {highlight({{"messageId", "m1"}}), 400,
       {{"error", "a highlight needs a non-empty anchor.quote"}, {"code", "bad_anchor"}}},
      {{{"kind", "bookmark"}, {"anchor", ok_anchor}, {"note", 3}}, 400,
       {{"error", "note must be a string or null"}, {"code", "bad_field"}}},
      {{{"kind", "bookmark"}, {"anchor", ok_anchor}, {"label", "  " + long_note + " "}}, 400,
       {{"error", "label is longer than 500 characters"}, {"code", "too_long"}}},
  };
  const std::string before = file_text();
  for (const Case& c : cases) {
    const auto r = call("POST", annotations, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(json(r), c.answer) << c.body.dump();
  }
  // One comparison after the loop covers every row, since a write by any of them would leave its
  // mark in the file.
  EXPECT_EQ(file_text(), before);
  // The body is valid here, so the unknown chat is the only thing left to refuse.
  EXPECT_EQ(call("POST", "/api/chats/nope/annotations", highlight(ok_anchor)).body_text(),
            R"({"error":"unknown session","code":"not_found"})");
}

TEST_F(SessionChangeRoutes, AnchorAndTextLimitsCountCharactersNotBytes) {
  std::string quote;
  // This quote is exactly at the limit when counted in characters and twice over it when counted
  // in bytes.
  for (int i = 0; i < 4000; ++i) quote += "\xC3\xA9";  // é: 4,000 characters, 8,000 bytes
  std::string note;
  // Three bytes each: 500 characters, 1,500 bytes.
  for (int i = 0; i < 500; ++i) note += "\xE2\x82\xAC";  // €
  // With its space and newline the note has 502 characters and still passes, so it is trimmed
  // before it is measured. An equal start and end is allowed, while start 5 with end 4 is refused
  // above. The quote does not occur in m1, which shows that the route does not compare it with the
  // message. A null prefix counts as an empty one.
  const auto r = call("POST", annotations,
                      Json{{"kind", "highlight"}, {"color", "confusing"},
                           {"anchor", {{"messageId", "m1"}, {"quote", quote}, {"prefix", nullptr}, {"start", 3}, {"end", 3}}},
                           {"note", " " + note + "\n"}});
  ASSERT_EQ(r.status, 201) << r.body_text();
  EXPECT_EQ(json(r)["note"], note);
  EXPECT_EQ(json(r)["anchor"]["prefix"], "");
}

TEST_F(SessionChangeRoutes, EditChangesOnlyWhatTheBodyNamesAndChecksEverythingFirst) {
  const Json made = json(call("POST", annotations,
                              Json{{"kind", "highlight"}, {"color", "key"},
                                   {"anchor", {{"messageId", "m1"}, {"quote", "entropy"}}}, {"note", "first"}, {"label", "L"}}));
  // The id is generated by the route, so the path of the annotation can only be built from the
  // answer.
  const std::string one = annotations + "/" + made["id"].get<std::string>();

  // A valid note beside a bad colour: nothing is applied.
  auto refused = call("PATCH", one, Json{{"note", "second"}, {"color", nullptr}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json(refused), Json({{"error", "a highlight's color must be one of: key, exam, confusing"}, {"code", "bad_color"}}));
  // Had the fields been applied one by one as they were checked, the note would now read "second".
  EXPECT_EQ(stored().annotations.items[0].note, "first");

  // Null clears the note. Kind and anchor are not editable and are ignored, even with an anchor
  // that creation would refuse; the label is not named and so stays "L".
  auto edited = call("PATCH", one, Json{{"note", nullptr}, {"color", "exam"}, {"kind", "bookmark"}, {"anchor", 1}});
  ASSERT_EQ(edited.status, 200) << edited.body_text();
  // Starting from the creation answer and changing two fields checks that all the others, id
  // included, came through the edit unchanged.
  Json expected = made;
  expected["note"] = nullptr;
  expected["color"] = "exam";
  EXPECT_EQ(json(edited), expected);

  const std::string before = file_text();
  // An empty object is a valid edit that changes nothing and answers the annotation as it stands;
  // an array is refused. Neither may alter the file.
  EXPECT_EQ(json(call("PATCH", one, Json::object())), expected);
  EXPECT_EQ(json(call("PATCH", one, Json::array())), Json({{"error", "the body must be an object"}, {"code", "bad_field"}}));
  EXPECT_EQ(file_text(), before);
  // An unknown id is looked for before the body.
  auto unknown = call("PATCH", annotations + "/ann_none", Json::array());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body_text(), R"({"error":"unknown annotation","code":"not_found"})");
}

TEST_F(SessionChangeRoutes, BookmarkEditsTakeNullColorOnly) {
  // Color is left out altogether, which a bookmark accepts just like an explicit null.
  const Json made = json(call("POST", annotations, Json{{"kind", "bookmark"}, {"anchor", {{"messageId", "m1"}}}}));
  const std::string one = annotations + "/" + made["id"].get<std::string>();
  // Clients may send the null color back along with other changes; the label beside it is still
  // applied, trimmed as on creation.
  EXPECT_EQ(call("PATCH", one, Json{{"color", nullptr}, {"label", " here "}}).status, 200);
  EXPECT_EQ(stored().annotations.items[0].label, "here");
  auto refused = call("PATCH", one, Json{{"color", "key"}});
  EXPECT_EQ(refused.status, 400);
  // The text is shorter than the one for creating a bookmark with a color, but the code is the
  // same.
  EXPECT_EQ(json(refused), Json({{"error", "a bookmark has no color"}, {"code", "bad_color"}}));
}

TEST_F(SessionChangeRoutes, DeleteRemovesEveryAnnotationOfTheIdAndKeepsTheOthersInOrder) {
  auto record = stored();
  // The records are put in directly because the create route makes up its own ids and could not be
  // asked for a duplicate.
  for (const char* id : {"ann_a", "ann_b", "ann_a", "ann_c"}) {
    store::session::Annotation annotation;
    annotation.id = id;
    annotation.anchor.message_id = "m1";
    annotation.created_at = "2026-01-01T00:00:00.000Z";
    record.annotations.items.push_back(annotation);
  }
  ASSERT_TRUE(state->services.chats->save_session(record));
  // Subscribed only after the save, so that nothing the save might announce can be mistaken for
  // the event of the delete.
  auto events = state->services.events.subscribe();
  const auto removed = call("DELETE", annotations + "/ann_a");
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body_text(), "");
  EXPECT_EQ(app::event_name(*runtime.block_on(events.receive())), "record-changed");
  auto after = stored().annotations.items;
  // Of ann_a, ann_b, ann_a, ann_c both copies of ann_a go, including the one between the two that
  // stay.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, "ann_b");
  EXPECT_EQ(after[1].id, "ann_c");

  const std::string before = file_text();
  // Repeating a delete is not a silent success: with no annotation left under the id it answers
  // 404 and leaves the file alone.
  const auto again = call("DELETE", annotations + "/ann_a");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body_text(), R"({"error":"unknown annotation","code":"not_found"})");
  EXPECT_EQ(file_text(), before);
}

TEST_F(SessionChangeRoutes, SubjectChoiceIsCheckedThenStoredAsTheLearnersOwn) {
  const std::string subject = "/api/chats/" + kChat + "/subject";
  struct Case {
    Json body;
    int status;
    std::string answer;
  };
  // Names are matched with their case, so "Physics" fails where " physics " passes below once
  // trimmed. The message echoes the value as JSON: an empty kind appears as a pair of quotes, the
  // number 3 without any. The last row relies on the book list being unavailable in this setup,
  // and gets 503 because the book can be neither confirmed nor ruled out.
  const Case refusals[] = {
      {{{"discipline", "Physics"}}, 400,
       R"({"error":"unknown discipline \"Physics\"; supported: biology, microbiology, chemistry, physics, mathematics, )"
       R"(computer-science, engineering, history, literature, philosophy, languages-linguistics, arts-music, )"
       R"(psychology, sociology, economics, political-science, anthropology, business, law, other","code":"unknown_discipline"})"},
      {{{"discipline", "physics"}, {"kind", ""}}, 400,
       R"({"error":"unknown kind \"\"; supported: course, general","code":"unknown_kind"})"},
      {{{"discipline", "physics"}, {"kind", 3}}, 400,
       R"({"error":"unknown kind 3; supported: course, general","code":"unknown_kind"})"},
      {{{"discipline", "physics"}, {"book", "osbooks-physics"}}, 503,
       R"({"error":"The book list couldn't be fetched just now — try again in a minute.","code":"books_unavailable"})"},
  };
  // The subscription spans the refusals too: an event sent by one of them would come first and
  // upset the two names expected after the successful choice.
  auto events = state->services.events.subscribe();
  for (const Case& c : refusals) {
    const auto r = call("PUT", subject, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.body_text(), c.answer);
  }
  EXPECT_FALSE(stored().subject);

  // A null book means no book and needs no book list, so this passes where the row with a book
  // could not.
  const auto general = call("PUT", subject, Json{{"discipline", " physics "}, {"kind", " general "}, {"book", nullptr}});
  ASSERT_EQ(general.status, 200) << general.body_text();
  EXPECT_EQ(json(general), Json::parse(R"({"subject":{"discipline":"physics","book":null,"level":null,"kind":"general","source":"user"}})"));
  // The order matters to this check: chats-changed is received first, then record-changed.
  EXPECT_EQ(app::event_name(*runtime.block_on(events.receive())), "chats-changed");
  EXPECT_EQ(app::event_name(*runtime.block_on(events.receive())), "record-changed");
  // Without a kind the earlier kind stays.
  EXPECT_EQ(json(call("PUT", subject, Json{{"discipline", "law"}}))["subject"]["kind"], "general");
  // The discipline is invalid as well, yet the answer names the session, so the chat is looked up
  // before the body is judged.
  EXPECT_EQ(call("PUT", "/api/chats/nope/subject", Json{{"discipline", "Nope"}}).body_text(),
            R"({"error":"unknown session","code":"not_found"})");
}

TEST_F(SessionChangeRoutes, AttachmentDeleteKeepsASharedCopyAndRefusesSentOnes) {
  namespace attachments = store::attachments;
  // The folder bears the id of none of the records below. They reach it only through their path,
  // so whether the copy is still needed has to be decided by path and not by id.
  const auto folder = dir.path() / "attachments" / kChat / "att_shared";
  std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first request.
  std::ofstream(folder / "a.txt") << "abc";
  auto record = stored();
  auto entry = [](std::string id, bool sent) {
    attachments::AttachmentRecord r;
    r.id = std::move(id);
    r.name = "a.txt";
    r.size = 3;
    r.path = "att_shared/a.txt";
    r.sent = sent;
    r.created_at = "2026-01-01T00:00:00.000Z";
    return r;
  };
  for (auto [id, sent] : {std::pair{"att_one", false}, std::pair{"att_two", false}, std::pair{"att_sent", true}}) {
    record.attachments.items.push_back(entry(id, sent));
  }
  // Three records of 3 bytes each share one copy, so the total is 3 and not 9.
  record.attachments_bytes = 3;
  ASSERT_TRUE(state->services.chats->save_session(record));
  const std::string base = "/api/chats/" + kChat + "/attachments/";

  // The sent record is tried first, while the others still exist; the count at the end shows that
  // it survived.
  auto sent = call("DELETE", base + "att_sent");
  EXPECT_EQ(sent.status, 409);
  EXPECT_EQ(sent.body_text(), R"({"error":"a sent attachment belongs to the conversation","code":"already_sent"})");

  EXPECT_EQ(call("DELETE", base + "att_one").status, 204);
  EXPECT_TRUE(std::filesystem::exists(folder));  // att_two and att_sent still use the copy
  // The shared copy is still on disk, but the record is gone, and it is the record that decides
  // the answer.
  auto again = call("DELETE", base + "att_one");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body_text(), R"({"error":"no such attachment in this session","code":"unknown_attachment"})");
  EXPECT_EQ(call("DELETE", "/api/chats/nope/attachments/att_two").status, 404);

  // The last unsent record goes; the sent one still holds the copy.
  EXPECT_EQ(call("DELETE", base + "att_two").status, 204);
  EXPECT_TRUE(std::filesystem::exists(folder));
  // Only att_sent is left, and its path alone is enough to keep the folder.
  EXPECT_EQ(stored().attachments.items.size(), 1u);
}

}  // namespace
}  // namespace corvanel::api
