// The discipline table's lookups and the session subject's JSON form.
#include "base/json_read.h"
#include "store/subject.h"

#include <gtest/gtest.h>

namespace corvanel::store {
namespace {

// The text must be valid JSON, because the parse result is dereferenced without a check. JSON of
// the wrong shape, such as a bare string or null, still reaches the reader and comes back as
// nullopt.
std::optional<SessionSubject> read(std::string_view text) {
  return session_subject_from_json(*base::parse_json(text));
}

// The two group lookups differ on an unknown key: discipline_group answers 3, the same as for
// "other", while discipline_group_or_none answers nullopt and so keeps the two apart.
TEST(Disciplines, TableLookupsMatchWholeKeysExactly) {
  EXPECT_EQ(kDisciplines.front().key, "biology");
  EXPECT_EQ(kDisciplines.back().key, "other");
  EXPECT_EQ(discipline_label("languages-linguistics"), "Languages & linguistics");
  EXPECT_EQ(discipline_group("history"), 1);
  EXPECT_EQ(discipline_group("law"), 2);
  EXPECT_EQ(discipline_group_or_none("engineering"), 0);
  EXPECT_EQ(discipline_group_or_none("other"), 3);
  // Near misses of real keys: other case, a leading space, a prefix, nothing at all, and a real
  // key with a letter added. None may match, so the lookups must not trim or fold case.
  for (std::string_view unknown : {"Biology", " biology", "bio", "", "others"}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(discipline_exists(unknown));
    EXPECT_EQ(find_discipline(unknown), nullptr);
    EXPECT_EQ(discipline_label(unknown), std::nullopt);
    EXPECT_EQ(discipline_label_or_other(unknown), "Other");
    EXPECT_EQ(discipline_group(unknown), 3);
    EXPECT_EQ(discipline_group_or_none(unknown), std::nullopt);
  }
}

// Trimming is part of normalizing, so " physics\t" passes here while the bare lookup above refuses
// " biology". Case is still not folded.
TEST(Disciplines, StoredDisciplineIsTrimmedAndChecked) {
  EXPECT_EQ(normalize_discipline(" physics\t"), "physics");
  EXPECT_EQ(normalize_discipline("\u00a0law\u2003"), "law");  // Unicode white space too
  EXPECT_EQ(normalize_discipline("Physics"), std::nullopt);
}

// " general" is refused here, yet the JSON read below takes " general " as general, so that
// tolerance belongs to the reader and not to this function.
TEST(Disciplines, SubjectKindParsesOnlyExactNames) {
  EXPECT_EQ(parse_subject_kind("course"), SubjectKind::course);
  EXPECT_EQ(parse_subject_kind("general"), SubjectKind::general);
  EXPECT_EQ(parse_subject_kind("Course"), std::nullopt);
  EXPECT_EQ(parse_subject_kind(" general"), std::nullopt);
}

// A missing or unaccepted discipline or source costs the whole subject, while a bad kind falls
// back to course and a blank or non-string book becomes none. Source is matched untrimmed: " user"
// is refused, though " biology " is a good discipline.
TEST(SessionSubjectJson, ReadsLeniently) {
  struct Case {
    const char* json;
    const char* discipline;  // nullptr: no subject
    std::optional<std::string> book;
    SubjectKind kind;
    SubjectSource source;
  };
  const Case cases[] = {
      {R"({"discipline":" biology ","source":"user","kind":"general","book":"Biology 2e"})", "biology",
       "Biology 2e", SubjectKind::general, SubjectSource::user},
      {R"({"discipline":"law","source":"inferred"})", "law", std::nullopt, SubjectKind::course,
       SubjectSource::inferred},
      {R"({"discipline":"law","source":"inferred","kind":"seminar"})", "law", std::nullopt, SubjectKind::course,
       SubjectSource::inferred},
      {R"({"discipline":"law","source":"inferred","kind":" general "})", "law", std::nullopt,
       SubjectKind::general, SubjectSource::inferred},
      {R"({"discipline":"law","source":"inferred","kind":3,"book":"   "})", "law", std::nullopt,
       SubjectKind::course, SubjectSource::inferred},
      {R"({"discipline":"law","source":"inferred","book":7,"level":"advanced"})", "law", std::nullopt,
       SubjectKind::course, SubjectSource::inferred},
      {R"({"discipline":"law","source":"inferred","book":"  Torts  "})", "law", "Torts", SubjectKind::course,
       SubjectSource::inferred},
      {R"({"discipline":"Biology","source":"user"})", nullptr, {}, {}, {}},
      {R"({"discipline":"biology","source":"User"})", nullptr, {}, {}, {}},
      {R"({"discipline":"biology","source":" user"})", nullptr, {}, {}, {}},
      {R"({"discipline":"biology"})", nullptr, {}, {}, {}},
      {R"({"source":"user"})", nullptr, {}, {}, {}},
      {R"({"discipline":1,"source":"user"})", nullptr, {}, {}, {}},
      {R"("biology")", nullptr, {}, {}, {}},
      {R"(null)", nullptr, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto subject = read(c.json);
    // Refused rows leave the remaining fields as {}; these are placeholders and are not compared.
    if (c.discipline == nullptr) {
      EXPECT_FALSE(subject.has_value());
      continue;
    }
    // A fatal check, since the lines below dereference the subject; a failure ends the test and
    // skips the remaining rows.
    ASSERT_TRUE(subject.has_value());
    EXPECT_EQ(subject->discipline, c.discipline);
    EXPECT_EQ(subject->book, c.book);
    EXPECT_EQ(subject->kind, c.kind);
    EXPECT_EQ(subject->source, c.source);
  }
}

// Comparing the whole dumped text pins the key order and shows that an absent book is written as
// null, not left out.
TEST(SessionSubjectJson, WritesEveryKeyInOrderWithLevelNull) {
  const auto blank_book = read(R"({"discipline":"physics","source":"user","kind":"general","book":" "})");
  ASSERT_TRUE(blank_book.has_value());
  EXPECT_EQ(serialize_session_subject(*blank_book).dump(),
            R"({"discipline":"physics","book":null,"level":null,"kind":"general","source":"user"})");
  const SessionSubject with_book{.discipline = "history", .book = "World History", .kind = SubjectKind::course,
                                 .source = SubjectSource::inferred};
  const Json written = serialize_session_subject(with_book);
  EXPECT_EQ(written.dump(),
            R"({"discipline":"history","book":"World History","level":null,"kind":"course","source":"inferred"})");
  // The written form must read back, its null level included.
  EXPECT_EQ(session_subject_from_json(written)->book, "World History");
}

}  // namespace
}  // namespace corvanel::store
