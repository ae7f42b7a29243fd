// End-to-end: the learner's highlights and bookmarks and the session subject over the real
// server, on a chat whose first turn has run, so that the anchors name real stored messages.
#include "e2e/chat_fixture.h"

#include <gtest/gtest.h>

namespace corvanel::e2e {
namespace {

class SessionChanges : public ServedChat {
 protected:
  // The learner's message and the tutor's reply of a first turn: their ids.
  std::pair<std::string, std::string> first_turn() {
    send_and_follow(text_input("What is entropy?"), reply({"Entropy measures ", "disorder."}));
    auto messages = stored_messages();
    EXPECT_EQ(messages.size(), 2u);
    if (messages.size() < 2) return {};
    return {messages[0]["id"].get<std::string>(), messages[1]["id"].get<std::string>()};
  }
  std::string annotations() const { return "/api/chats/" + chat_id + "/annotations"; }
  static Json body_of(const HttpResponse& r) { return Json::parse(r.body); }
};

TEST_F(SessionChanges, HighlightsAreMadeEditedAndRemovedOnTheStoredSession) {
  auto [learner, tutor] = first_turn();
  ASSERT_FALSE(tutor.empty());

  auto made = call("POST", annotations(),
                   Json{{"kind", "highlight"},
                        {"color", "key"},
                        {"anchor", {{"messageId", tutor}, {"quote", "disorder"}, {"start", 17}, {"end", 25}}},
                        {"note", " remember "}});
  ASSERT_EQ(made.status, 201) << made.body;
  const Json highlight = body_of(made);
  EXPECT_EQ(highlight["note"], "remember");
  const std::string id = highlight["id"].get<std::string>();
  auto bookmark = call("POST", annotations(), Json{{"kind", "bookmark"}, {"anchor", {{"messageId", learner}}}});
  ASSERT_EQ(bookmark.status, 201) << bookmark.body;

  auto stored = stored_session()["annotations"];
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], highlight);
  EXPECT_EQ(stored[1]["kind"], "bookmark");
  EXPECT_EQ(stored[1]["color"], nullptr);

  auto edited = call("PATCH", annotations() + "/" + id, Json{{"color", "confusing"}, {"label", "ch. 2"}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(body_of(edited)["color"], "confusing");
  EXPECT_EQ(body_of(edited)["label"], "ch. 2");
  EXPECT_EQ(body_of(edited)["anchor"], highlight["anchor"]);
  EXPECT_EQ(stored_session()["annotations"][0], body_of(edited));

  auto removed = call("DELETE", annotations() + "/" + id);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  stored = stored_session()["annotations"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["kind"], "bookmark");
}

TEST_F(SessionChanges, AnnotationRefusalsReachTheLearnerWithTheirCodes) {
  auto [learner, tutor] = first_turn();
  ASSERT_FALSE(learner.empty());
  struct Case {
    std::string method;
    std::string target;
    Json body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"POST", annotations(), Json{{"kind", "note"}}, 400,
       R"({"error":"kind must be \"highlight\" or \"bookmark\"","code":"bad_kind"})"},
      {"POST", annotations(), Json{{"kind", "highlight"}, {"color", "key"}, {"anchor", {{"messageId", "msg_none"}, {"quote", "x"}}}},
       400, R"({"error":"anchor.messageId does not name a message in this session","code":"unknown_message"})"},
      {"POST", annotations(), Json{{"kind", "bookmark"}, {"color", "exam"}, {"anchor", {{"messageId", learner}}}}, 400,
       R"x({"error":"a bookmark has no color (send null)","code":"bad_color"})x"},
      {"POST", "/api/chats/chat_none/annotations", Json{{"kind", "bookmark"}}, 404,
       R"({"error":"unknown session","code":"not_found"})"},
      {"PATCH", annotations() + "/ann_none", Json{{"note", "x"}}, 404, R"({"error":"unknown annotation","code":"not_found"})"},
      {"DELETE", annotations() + "/ann_none", nullptr, 404, R"({"error":"unknown annotation","code":"not_found"})"},
  };
  for (const Case& c : cases) {
    std::optional<Json> body;
    if (!c.body.is_null()) body = c.body;
    auto r = call(c.method, c.target, body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
  }
  EXPECT_FALSE(stored_session().contains("annotations"));
}

TEST_F(SessionChanges, TheLearnersSubjectIsStoredAndShownWithTheSession) {
  const std::string subject = "/api/chats/" + chat_id + "/subject";
  auto refused = call("PUT", subject, Json{{"discipline", "alchemy"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused)["code"], "unknown_discipline");

  auto chosen = call("PUT", subject, Json{{"discipline", " chemistry "}, {"kind", "general"}});
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  const Json expected = Json::parse(R"({"discipline":"chemistry","book":null,"level":null,"kind":"general","source":"user"})");
  EXPECT_EQ(body_of(chosen)["subject"], expected);
  EXPECT_EQ(stored_session()["subject"], expected);
  // The chat's first message does not replace the learner's choice with an inferred one.
  send_and_follow(text_input("Tell me about bonds"), reply({"Bonds join atoms."}));
  EXPECT_EQ(stored_session()["subject"], expected);
}

}  // namespace
}  // namespace corvanel::e2e
