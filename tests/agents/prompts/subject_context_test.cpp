/*
 * Checks how the subject recorded on a session is turned into a label, a book title, a general
 * flag and a discipline group. Two small helpers build the input, one making a subject and the
 * other putting it in a session record. The first test covers sessions that must give no context;
 * the second runs a table of subjects with or without a function that finds book titles by id.
 * Rows do not affect one another, because a new session is built for each.
 */
#include "agents/prompts/subject_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::agents::prompts {
namespace {

// Nullopt leaves the field unset, while a subject goes in as the typed form of KnownOrRaw. The
// parameter is taken by value, so a table row is copied and its expected values stay intact.
store::session::SessionRecord session_with(std::optional<store::SessionSubject> subject) {
  store::session::SessionRecord session;
  session.id = "c1";
  if (subject) session.subject = base::KnownOrRaw<store::SessionSubject>(std::move(*subject));
  return session;
}

store::SessionSubject subject(std::string discipline, std::optional<std::string> book,
                              store::SubjectKind kind = store::SubjectKind::course) {
  return {.discipline = std::move(discipline), .book = std::move(book), .kind = kind};
}

TEST(SubjectContext, NoneWithoutASubjectOrWithOneKeptRaw) {
  EXPECT_FALSE(subject_context(session_with(std::nullopt), {}));
  auto raw = session_with(std::nullopt);
  // The number 5 is no text, so this session carries a raw value instead of a typed subject. A
  // field that is filled but not understood has to give the same result as an absent one.
  raw.subject = base::KnownOrRaw<store::SessionSubject>(Json::object({{"discipline", 5}}));
  EXPECT_FALSE(subject_context(raw, {}));
}

TEST(SubjectContext, BookLabelKindAndGroup) {
  // The dots in "U.S. History" and the suffix in "Microbiology (catalogue)" cannot be derived from
  // the ids, so seeing them in a result proves that the lookup was used.
  const BookTitleLookup lookup = [](std::string_view id) -> std::optional<std::string> {
    if (id == "osbooks-microbiology") return "Microbiology (catalogue)";
    if (id == "osbooks-us-history") return "U.S. History";
    return std::nullopt;
  };
  struct Case {
    store::SessionSubject subject;
    // False passes an empty function, so the title has to come from the id: "osbooks-us-history"
    // loses its prefix and becomes "Us History".
    bool with_lookup;
    std::string label;
    std::optional<std::string> book;
    bool general;
    store::DisciplineGroup group;
  };
  // An id that the lookup does not know still gets a title:
  // "osbooks-physics-bundle/college-physics" gives "College Physics", from the part after the
  // slash. An unknown discipline is treated like "other", with the label "Other" and group 3.
  const std::vector<Case> cases{
      // The subject's own book, by the lookup or else from its id; also for humanities and
      // general subjects.
      {subject("history", "osbooks-us-history"), true, "History", "U.S. History", false, 1},
      {subject("history", "osbooks-us-history"), false, "History", "Us History", false, 1},
      {subject("physics", "osbooks-physics-bundle/college-physics"), true, "Physics", "College Physics", false, 0},
      {subject("mathematics", "osbooks-calculus-volume-1", store::SubjectKind::general), false, "Mathematics",
       "Calculus Volume 1", true, 0},
      // Without a book of its own only a microbiology course gets the catalogue default.
      {subject("microbiology", std::nullopt), true, "Microbiology", "Microbiology (catalogue)", false, 0},
      {subject("microbiology", std::nullopt), false, "Microbiology", "Microbiology", false, 0},
      {subject("microbiology", std::nullopt, store::SubjectKind::general), true, "Microbiology", std::nullopt, true, 0},
      {subject("biology", std::nullopt), true, "Biology", std::nullopt, false, 0},
      {subject("economics", std::nullopt), true, "Economics", std::nullopt, false, 2},
      {subject("other", std::nullopt), true, "Other", std::nullopt, false, 3},
      {subject("not-a-discipline", std::nullopt), true, "Other", std::nullopt, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject.discipline);
    const auto context = subject_context(session_with(c.subject), c.with_lookup ? lookup : BookTitleLookup{});
    // The lines below dereference the optional, so a missing context has to end the test here.
    ASSERT_TRUE(context);
    EXPECT_EQ(context->label, c.label);
    EXPECT_EQ(context->book, c.book);
    EXPECT_EQ(context->general, c.general);
    EXPECT_EQ(context->group, c.group);
  }
}

}  // namespace
}  // namespace corvanel::agents::prompts
