/*
 * Pins the exact JSON text that serialize_notebook_document writes for a NotebookDocument, and the
 * error it gives for text that is not UTF-8. Two tests send a document through the serialize
 * helper and compare the whole string: one document has just its export date set, the other has
 * nested records, absent optionals and both kinds of passage part. The last test calls the
 * serializer directly, because the helper would count the expected error as a test failure.
 */
#include "notebook/document.h"

#include "base/json.h"

#include <gtest/gtest.h>

namespace corvanel::notebook {
namespace {

// EXPECT_TRUE does not stop the test, so after an error the caller still compares whatever out
// holds. The streamed error() is evaluated just when the check fails.
std::string serialize(const NotebookDocument& document) {
  std::string out;
  auto written = serialize_notebook_document(document, out);
  EXPECT_TRUE(written.has_value()) << written.error();
  return out;
}

TEST(NotebookDocument, EmptyMapHasEveryKey) {
  NotebookDocument document;
  document.exported_at = "2025-06-18";
  EXPECT_EQ(serialize(document),
            R"({"exportedAt":"2025-06-18","disciplines":[],"passages":[],"passagesOmitted":0,"sessions":[],"notes":[]})");
}

TEST(NotebookDocument, WritesEveryRecordInKeyOrderWithNulls) {
  NotebookDocument document;
  document.exported_at = "2025-06-18";
  NotebookFact fact;
  fact.name = "Osmosis";
  fact.statement = "Water moves \"down\" its gradient\\\nacross membranes — über\x01";
  fact.chains = {{std::nullopt, "A + B entails Osmosis"}, {"Transport", "C supports Osmosis"}};
  fact.sources = {
      {NotebookSourceKind::session, "Cells", "2025-06-01", 1, true},
      {NotebookSourceKind::notes, "bio.md", "2025-05-01", std::nullopt, false},
      {NotebookSourceKind::removed, "Removed session", std::nullopt, std::nullopt, false},
  };
  document.disciplines = {{"Biology", {{"Cells", {fact}}}}};
  document.passages = {{1, "Cells", std::nullopt, "Osmosis", {NotebookProse{"text"}, NotebookFigure{"<svg/>"}}, true}};
  document.passages_omitted = 3;
  document.sessions = {{"Cells", "2025-06-01"}};
  document.notes = {{"bio.md", std::nullopt}};

  const std::string expected =
      R"({"exportedAt":"2025-06-18","disciplines":[{"label":"Biology","clusters":[{"label":"Cells","nodes":[)"
      R"({"name":"Osmosis","statement":"Water moves \"down\" its gradient\\\nacross membranes — über\u0001",)"
      R"("chains":[{"topic":null,"line":"A + B entails Osmosis"},{"topic":"Transport","line":"C supports Osmosis"}],)"
      R"("sources":[{"kind":"session","label":"Cells","date":"2025-06-01","passage":1,"embed":true},)"
      R"({"kind":"notes","label":"bio.md","date":"2025-05-01","passage":null,"embed":false},)"
      R"({"kind":"removed","label":"Removed session","date":null,"passage":null,"embed":false}]}]}]}],)"
      R"("passages":[{"n":1,"label":"Cells","date":null,"firstNode":"Osmosis",)"
      R"("parts":[{"kind":"prose","markdown":"text"},{"kind":"figure","svg":"<svg/>"}],"truncated":true}],)"
      R"("passagesOmitted":3,"sessions":[{"label":"Cells","date":"2025-06-01"}],"notes":[{"label":"bio.md","date":null}]})";
  const std::string written = serialize(document);
  EXPECT_EQ(written, expected);
  // The same text as the general JSON writer gives for it.
  EXPECT_EQ(Json::parse(written).dump(), written);
}

TEST(NotebookDocument, RefusesInvalidUtf8) {
  NotebookDocument document;
  document.exported_at = "2025-06-18";
  // 0xC3 opens a two-byte sequence, but a space follows instead of a continuation byte. "bad "
  // takes indexes 0 to 3, hence index 4 in the error.
  document.notes = {{"bad \xC3 byte", std::nullopt}};
  std::string out;
  auto written = serialize_notebook_document(document, out);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "invalid UTF-8 byte at index 4 of a notebook text");
}

}  // namespace
}  // namespace corvanel::notebook
