// The learner's subject choice: what is kept from the old subject and what is replaced.
#include "app/sessions/subject.h"

#include "store/session/store.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

namespace corvanel::app {
namespace {

using corvanel::testing::kChat;
using store::SubjectKind;

class SessionSubjectChoice : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(chats.save_session(corvanel::testing::session_with({}))); }
  corvanel::testing::TempDir dir;
  store::session::ChatStore chats{dir.path()};
};

TEST_F(SessionSubjectChoice, AMissingKindKeepsTheOldOneAndAMissingBookDropsIt) {
  auto first = set_session_subject(chats, kChat, std::nullopt, "physics", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, SubjectKind::course);  // no subject before: course
  EXPECT_EQ(first->source, store::SubjectSource::user);

  ASSERT_TRUE(set_session_subject(chats, kChat, SubjectKind::general, "physics", "osbooks-physics"));
  auto kept = set_session_subject(chats, kChat, std::nullopt, "chemistry", std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kind, SubjectKind::general);
  EXPECT_EQ(kept->book, std::nullopt);
  auto loaded = chats.load_session(kChat);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(store::serialize_session_subject(*store::session::known_value((*loaded)->subject)),
            Json::parse(R"({"discipline":"chemistry","book":null,"level":null,"kind":"general","source":"user"})"));

  auto gone = set_session_subject(chats, "chat_gone", std::nullopt, "physics", std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "not_found");
}

TEST_F(SessionSubjectChoice, ABookIsCheckedAgainstTheListWhateverTheKind) {
  int asked = 0;
  BookListSource books = [&asked]() -> std::expected<std::vector<corvanel::tools::openstax::BookEntry>, std::string> {
    ++asked;
    return std::vector<corvanel::tools::openstax::BookEntry>{{"osbooks-physics", "Physics"}};
  };
  auto chosen = read_subject_choice(Json{{"discipline", "physics"}, {"kind", "general"}, {"book", " osbooks-physics "}}, books);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->book, "osbooks-physics");
  auto unknown = read_subject_choice(Json{{"discipline", "physics"}, {"book", 7}}, books);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "unknown_book");
  EXPECT_EQ(unknown.error().message, "unknown OpenStax book \"\" \xE2\x80\x94 pick one from the list");
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(read_subject_choice(Json{{"discipline", "physics"}, {"book", nullptr}}, books));
  EXPECT_EQ(asked, 2);  // no book named: the list is not asked for
}

}  // namespace
}  // namespace corvanel::app
