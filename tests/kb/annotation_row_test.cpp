#include "kb/annotation_row.h"

#include <gtest/gtest.h>

namespace corvanel::kb {
namespace {

using store::session::Annotation;
using store::session::AnnotationKind;
using store::session::HighlightColor;

Annotation annotation(AnnotationKind kind, std::optional<HighlightColor> color, std::string message_id) {
  Annotation a;
  a.id = "ann_1";
  a.kind = kind;
  a.color = color;
  a.anchor.message_id = std::move(message_id);
  a.anchor.quote = "the quoted words";
  return a;
}

TEST(KbAnnotationRow, Table) {
  const MessageIndex index = {{"msg_a", 0}, {"msg_b", 3}};
  Annotation labelled = annotation(AnnotationKind::highlight, HighlightColor::key, "msg_a");
  labelled.label = "";
  labelled.note = "remember this";
  struct Case {
    std::string name;
    MessageIndex messages;
    Annotation annotation;
    std::optional<std::string> json;  // none: no row
  } cases[] = {
      {"empty index", {}, annotation(AnnotationKind::highlight, HighlightColor::key, "msg_a"), std::nullopt},
      {"message not in index", index, annotation(AnnotationKind::bookmark, std::nullopt, "msg_z"), std::nullopt},
      {"message id differs in case", index, annotation(AnnotationKind::bookmark, std::nullopt, "MSG_A"), std::nullopt},
      {"bookmark without colour", index, annotation(AnnotationKind::bookmark, std::nullopt, "msg_b"),
       R"({"messageIndex":3,"messageId":"msg_b","quote":"the quoted words"})"},
      {"exam highlight", index, annotation(AnnotationKind::highlight, HighlightColor::exam, "msg_b"),
       R"({"messageIndex":3,"messageId":"msg_b","kind":"exam","quote":"the quoted words"})"},
      {"confusing highlight", index, annotation(AnnotationKind::highlight, HighlightColor::confusing, "msg_a"),
       R"({"messageIndex":0,"messageId":"msg_a","kind":"confusing","quote":"the quoted words"})"},
      {"empty label and a note", index, labelled,
       R"({"messageIndex":0,"messageId":"msg_a","kind":"key","quote":"the quoted words","label":"","note":"remember this"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = kb_annotation_row(c.messages, c.annotation);
    ASSERT_EQ(row.has_value(), c.json.has_value());
    if (row) {
      EXPECT_EQ(kb_annotation_to_json(*row).dump(), *c.json);
    }
  }
}

}  // namespace
}  // namespace corvanel::kb
