/*
 * Pins the exact text the auditor conversation runs on: the definition of its submit tool, the
 * reading of the arguments sent to that tool, and the message that lists the findings. Parsing
 * yields either a complete AuditLinks or the full list of complaints, never a mix of both. The
 * expected strings are literals, so any rewording has to be repeated here.
 */
#include "agents/extraction/auditor/link_tool.h"

#include <gtest/gtest.h>

namespace corvanel::agents::extraction {
namespace {

using Texts = std::vector<std::string>;

// The ids a link may name in the table below; `p9` is not among them and is refused.
const std::set<std::string> kSubmitted = {"p1", "p2", "p3"};

TEST(AuditSubmitTool, DefinitionIsExact) {
  auto definition = submit_tool_definition();
  EXPECT_EQ(definition.name, "submit");
  // Counts bytes, not characters: the arrow takes three of the 170.
  EXPECT_EQ(definition.description.size(), 170u);
  EXPECT_EQ(definition.description,
            "Deliver your identity verdicts in ONE call. `links` lists every proposition that IS an existing node (id "
            "\xE2\x86\x92 linkTo); everything absent creates. Required even when empty.");
  // Comparing the dumped text pins member order as well: `type` comes before `properties`, which
  // alphabetical sorting would reverse.
  EXPECT_EQ(
      definition.input_schema.dump(),
      R"({"type":"object","properties":{"links":{"type":"array","items":{"type":"object","properties":{"id":{"type":"string","description":"A findings proposition id (p1, p2, …)."},"linkTo":{"type":"string","description":"The EXISTING graph node id it is the same claim as."},"crossDiscipline":{"type":"boolean","description":"true ONLY when linkTo is a node of a different subject and both state the same discipline-neutral claim."}},"required":["id","linkTo"]}}},"required":["links"]})");
}

TEST(AuditSubmitTool, ParsesLinksAndReportsEveryBadElement) {
  struct Case {
    const char* arguments;
    std::optional<AuditLinks> links;
    Texts errors;
  };
  const Texts kLinksRequired = {"the `links` field is required (empty array when everything creates)"};
  // Elements are numbered from 1 and the good ones count too: in the `p9` case the valid `p1` is
  // link 2, so the empty id is reported as link 3. One bad element rejects the whole call. Ids and
  // targets are trimmed, so " p1 " matches and a blank target counts as missing. An element that
  // is no object, or an id that is no string, reads as an empty id.
  const std::vector<Case> cases = {
      {R"({"links":[]})", AuditLinks{}, {}},
      {R"({"links":[{"id":" p1 ","linkTo":"prop_a"},{"id":"p2","linkTo":"prop_b","crossDiscipline":true}]})",
       AuditLinks{{{"p1", "prop_a"}, {"p2", "prop_b"}}, {"p2"}}, {}},
      // The later target wins; a flag once set stays; the text "true" is not the flag.
      {R"({"links":[{"id":"p1","linkTo":"a","crossDiscipline":true},{"id":"p1","linkTo":"b"},{"id":"p2","linkTo":"c","crossDiscipline":"true"}]})",
       AuditLinks{{{"p1", "b"}, {"p2", "c"}}, {"p1"}}, {}},
      {R"({"links":[{"id":"p9","linkTo":"a"},{"id":"p1","linkTo":"a"},{"id":"","linkTo":"a"},{"id":"p2","linkTo":"  "}]})",
       std::nullopt,
       {"link 1: `p9` is not one of the submitted proposition ids", "link 3: `` is not one of the submitted proposition ids",
        "link 4: linkTo must name an existing node id"}},
      {R"({"links":[7,{"id":"p3"},{"id":3,"linkTo":"a"}]})", std::nullopt,
       {"link 1: `` is not one of the submitted proposition ids", "link 2: linkTo must name an existing node id",
        "link 3: `` is not one of the submitted proposition ids"}},
      {R"({})", std::nullopt, kLinksRequired},
      {R"({"links":null})", std::nullopt, kLinksRequired},
      {R"({"links":"[]"})", std::nullopt, kLinksRequired},
      {R"({"links":{}})", std::nullopt, kLinksRequired},
      {R"([])", std::nullopt, kLinksRequired},
      {R"("x")", std::nullopt, kLinksRequired},
  };
  for (const auto& [arguments, links, errors] : cases) {
    auto parsed = parse_audit_links(Json::parse(arguments), kSubmitted);
    if (links) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(parsed.has_value()) << arguments << ": " << parsed.error().front();
      EXPECT_EQ(*parsed, *links) << arguments;
    } else {
      ASSERT_FALSE(parsed.has_value()) << arguments;
      EXPECT_EQ(parsed.error(), errors) << arguments;
    }
  }
  // With nothing submitted, even a well-formed link is refused.
  auto none_submitted = parse_audit_links(Json::parse(R"({"links":[{"id":"p1","linkTo":"a"}]})"), {});
  ASSERT_FALSE(none_submitted);
  EXPECT_EQ(none_submitted.error(), Texts{"link 1: `p1` is not one of the submitted proposition ids"});
}

TEST(AuditInputText, PresentsTheBatch) {
  std::vector<store::graph::ExtractedProposition> findings = {
      {"p1", "Osmosis", "Water crosses a membrane toward higher solute.", {}, std::nullopt},
      {"p2", "Diffusion", "Particles spread down a gradient.", {"Fick's law", "spreading"}, std::nullopt},
  };
  EXPECT_EQ(audit_input_text(findings, 1, "biology"),
            "The graph currently holds 1 node.\n\nSubmitted propositions (subject: Biology):\n"
            "\np1 \xE2\x80\x94 Osmosis: Water crosses a membrane toward higher solute."
            "\np2 \xE2\x80\x94 Diffusion: Particles spread down a gradient. (aliases: Fick's law; spreading)");
  // Each proposition brings its own leading newline, so an empty batch ends right after the
  // heading.
  EXPECT_EQ(audit_input_text({}, 0, std::nullopt), "The graph currently holds 0 nodes.\n\nSubmitted propositions (subject: none):\n");
  // An unknown subject is shown as none, not echoed.
  EXPECT_EQ(audit_input_text({}, 2, "astrology"), "The graph currently holds 2 nodes.\n\nSubmitted propositions (subject: none):\n");
}

}  // namespace
}  // namespace corvanel::agents::extraction
