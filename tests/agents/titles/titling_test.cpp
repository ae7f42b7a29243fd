/*
 * Checks when a stored chat may be given a title and that only one run at a time works on it. A
 * claim reads the chat from the store, returns the model input and marks the id as in flight. The
 * run must then report back, either as not started or as having given no title, before the chat
 * can be claimed again. Failed runs are counted per chat, and two of them end the attempts.
 */
#include "agents/titles/titling.h"

#include "store/session/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvanel::agents::titles {
namespace {

// GoogleTest builds a new fixture for each test, so claims and failure counts do not carry over.
// The order of the members matters: chats_ is built from the path of dir_, so dir_ must come
// first, and it is also destroyed last.
class Titling : public ::testing::Test {
 protected:
  void write_chat(const std::string& id, const std::string& json) {
    std::filesystem::create_directories(dir_ / "chats");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a claim reads it.
    std::ofstream(dir_ / "chats" / (id + ".json")) << json;
  }
  corvanel::testing::TempDir dir_;
  store::session::ChatStore chats_{dir_.path()};
  TitlingState titling_ = new_titling_state({}, true);
};

constexpr const char* kAnswered = R"({"id": "%", "messages": [
  {"role": "user", "id": "u1", "content": "Explain osmosis"},
  {"role": "assistant", "id": "a1", "content": [{"type": "text", "text": "Water moves."},
    {"type": "toolCall", "id": "q", "name": "quiz", "arguments": {"question": "Which way?"}}]},
  {"role": "user", "id": "u2", "content": "Inward"},
  {"role": "assistant", "id": "a2", "content": [{"type": "text", "text": "later reply"}]}]})";

std::string with_id(std::string text, const std::string& id) {
  // Only the first percent sign is replaced, and the text must contain one: otherwise find gives
  // npos and replace throws std::out_of_range.
  text.replace(text.find('%'), 1, id);
  return text;
}

TEST_F(Titling, ClaimsOnceWithTheFirstExchange) {
  write_chat("chat_1", with_id(kAnswered, "chat_1"));
  auto input = claim_session_titling(titling_, chats_, "chat_1");
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->opening, "Explain osmosis");
  EXPECT_EQ(input->reply, "Water moves.\n\nWhich way?");
  EXPECT_FALSE(claim_session_titling(titling_, chats_, "chat_1").has_value()) << "already running";
  // Giving the claim back frees the id, so the next claim succeeds; without this call it would be
  // refused like the one above.
  titling_run_not_started(titling_, "chat_1");
  EXPECT_TRUE(claim_session_titling(titling_, chats_, "chat_1").has_value());
}

TEST_F(Titling, AChatIsRetitledAfterOneFailedRunButNotAfterTwo) {
  write_chat("chat_1", with_id(kAnswered, "chat_1"));
  const auto failed_runs = [&] {
    // The lock is held until the count has been copied into the return value.
    std::lock_guard lock(titling_.failed_runs.mutex);
    return titling_.failed_runs.value["chat_1"];
  };
  ASSERT_TRUE(claim_session_titling(titling_, chats_, "chat_1").has_value());
  // This both releases the claim and adds one failure, which is why the next claim needs no other
  // call first.
  titling_run_gave_no_title(titling_, "chat_1");
  EXPECT_EQ(failed_runs(), 1u);
  ASSERT_TRUE(claim_session_titling(titling_, chats_, "chat_1").has_value()) << "one failure allows a retry";
  titling_run_gave_no_title(titling_, "chat_1");
  EXPECT_EQ(failed_runs(), 2u);
  EXPECT_FALSE(claim_session_titling(titling_, chats_, "chat_1").has_value()) << "two failures end it";
}

TEST_F(Titling, StartsNothingWhenATitleIsNotDue) {
  write_chat("user_titled", R"({"id": "user_titled", "titleSource": "user", "messages": [
    {"role": "user", "id": "u1", "content": "a"}, {"role": "assistant", "id": "a1", "content": [{"type": "text", "text": "b"}]}]})");
  write_chat("generated", R"({"id": "generated", "titleSource": "generated", "messages": []})");
  write_chat("unanswered", R"({"id": "unanswered", "messages": [{"role": "user", "id": "u1", "content": "a"}]})");
  write_chat("newer", R"({"id": "newer", "version": 2})");
  write_chat("broken", "{");
  write_chat("answered", with_id(kAnswered, "answered"));
  // The user_titled chat has a full exchange, so its title source alone stops the claim.
  for (const char* id : {"user_titled", "generated", "unanswered", "newer", "broken", "missing", "../x"}) {
    EXPECT_FALSE(claim_session_titling(titling_, chats_, id).has_value()) << id;
  }
  // The same chat could be claimed with titling_, so the refusal comes from the false flag alone.
  TitlingState switched_off = new_titling_state({}, false);
  EXPECT_FALSE(claim_session_titling(switched_off, chats_, "answered").has_value()) << "switched off";
  // An id left behind by a refused claim would block that chat later.
  EXPECT_TRUE(titling_.in_flight.value.empty()) << "nothing was marked in flight";
}

TEST_F(Titling, InputIsCutTo2000Characters) {
  const std::string long_text(2500, 'x');
  write_chat("long", R"({"id": "long", "messages": [{"role": "user", "id": "u", "content": ")" + long_text +
                         R"("}, {"role": "assistant", "id": "a", "content": [{"type": "text", "text": "é)" +
                         long_text + R"("}]}]})");
  auto input = claim_session_titling(titling_, chats_, "long");
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->opening.size(), 2000u);
  // Characters are counted, not bytes: one accented letter and 1999 others make 2000, though the
  // string holds 2001 bytes.
  EXPECT_EQ(input->reply, "é" + std::string(1999, 'x'));
}

}  // namespace
}  // namespace corvanel::agents::titles
