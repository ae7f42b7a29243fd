/*
 * Pins down how book ids are parsed, how licences are named, and how a tool call's book argument
 * falls back to the session's default. A given id must pass the parser, while a missing one is
 * answered by the DefaultBook value, whose kind also decides the refusal text and the description
 * in the argument's schema. Licence data flows from a raw address or text into a name and address
 * pair, and from there into a phrase and a source line. Most checks compare whole strings, so a
 * change of wording has to be made here as well.
 */
#include "tools/openstax/book_id.h"
#include "tools/openstax/default_book.h"
#include "tools/openstax/license.h"

#include <gtest/gtest.h>

namespace corvanel::tools::openstax {
namespace {

TEST(ParseBookId, RepositoryAndOptionalSlug) {
  struct Case {
    std::string text;
    std::optional<BookId> id;
  };
  // The repository part takes lowercase ASCII letters, digits, dots and hyphens after a fixed
  // prefix; the optional slug also takes lowercase letters beyond ASCII but no dots, and may not
  // start with a hyphen. Nothing is trimmed or lowered first, so a leading space or a capital is a
  // refusal. At most one slash is accepted, and "?", "#" and "%" are refused, so an id cannot
  // bring in a query, a fragment or an escaped dot segment.
  const std::vector<Case> cases{
      {"osbooks-", std::nullopt},
      {"osbooks-a", BookId{"osbooks-a", std::nullopt}},
      {"osbooks-a.b-c2", BookId{"osbooks-a.b-c2", std::nullopt}},
      {"osbooks-Biology", std::nullopt},
      {"osbooks-bio_logy", std::nullopt},
      {"osbooks-bio logy", std::nullopt},
      {"osbooks_physics", std::nullopt},
      {" osbooks-biology", std::nullopt},
      {"Osbooks-Biology", std::nullopt},
      {"osbooks-physics-bundle/college-physics", BookId{"osbooks-physics-bundle", "college-physics"}},
      {"osbooks-physics-bundle/", std::nullopt},
      {"osbooks-physics-bundle/a/b", std::nullopt},
      {"osbooks-bundle/éléments", BookId{"osbooks-bundle", "éléments"}},
      {"osbooks-bundle/-lead", std::nullopt},
      {"osbooks-bundle/Upper", std::nullopt},
      {"osbooks-bundle/a.b", std::nullopt},
      {"osbooks-bundle/a_b", std::nullopt},
      {"osbooks-bundle/a b", std::nullopt},
      {"osbooks-bundle/ÉLAN", std::nullopt},
      {"osbooks-../x", BookId{"osbooks-..", "x"}},  // one path segment, never a dot segment
      {"osbooks-a?x=1", std::nullopt},
      {"osbooks-a#frag", std::nullopt},
      {"osbooks-a/..", std::nullopt},
      {"osbooks-a/%2e%2e", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_book_id(c.text), c.id) << c.text;
}

TEST(IdentifyLicense, CreativeCommonsAddressesGetTheirShortNames) {
  using L = citation::SourceLicense;
  struct Case {
    std::string address;
    std::string text;
    std::optional<L> license;
  };
  const std::string by4 = "https://creativecommons.org/licenses/by/4.0/";
  const std::vector<Case> cases{
      {"https://creativecommons.org/licenses/by/4.0/", "", L{"CC BY 4.0", by4}},
      {"HTTP://WWW.CreativeCommons.org/licenses/by/4.0///", "ignored", L{"CC BY 4.0", by4}},
      {"https://creativecommons.org/licenses/by/4.0/legalcode", "", L{"CC BY 4.0", by4}},
      {"https://https://creativecommons.org/licenses/by-nc-sa/3.0/us", "",
       L{"CC BY-NC-SA 3.0", "https://creativecommons.org/licenses/by-nc-sa/3.0/"}},
      {"http://creativecommons.org/publicdomain/zero/1.0/", "", L{"CC0 1.0", "https://creativecommons.org/publicdomain/zero/1.0/"}},
      {"https://creativecommons.org/licenses/by/4.0b/", "", L{"https://creativecommons.org/licenses/by/4.0b/",
                                                              "https://creativecommons.org/licenses/by/4.0b/"}},
      {"https://creativecommons.org/licenses/xx/4.0/", "", L{"https://creativecommons.org/licenses/xx/4.0/",
                                                             "https://creativecommons.org/licenses/xx/4.0/"}},
      {"  Example.com/License  ", "", L{"Example.com/License", "Example.com/License"}},
      {"", "  Public\n domain ", L{"Public domain", ""}},
      {"", " ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(identify_license(c.address, c.text), c.license) << c.address;
}

// The address is added in brackets only when it says more than the name; an address serving as its
// own name reads "licensed under", and an empty address leaves just the name.
TEST(LicensePhrase, NamesTheAddressWhenItDiffers) {
  EXPECT_EQ(license_phrase({"CC BY 4.0", "https://creativecommons.org/licenses/by/4.0/"}),
            "licensed CC BY 4.0 (https://creativecommons.org/licenses/by/4.0/)");
  EXPECT_EQ(license_phrase({"https://x.org/l", "https://x.org/l"}), "licensed under https://x.org/l");
  EXPECT_EQ(license_phrase({"Public domain", ""}), "licensed Public domain");
}

TEST(ResolveBookArgument, GivenOmittedAndDefaultBooks) {
  // std::get throws if the reply holds another kind of body, so this also checks that refusals are
  // plain text.
  auto text_of = [](const ToolReply& reply) { return std::get<TextBody>(reply.body).text; };
  const auto built_in = DefaultBook::built_in();
  // An empty string, a number and null are treated like a missing argument, so a malformed value
  // gets the default rather than an error.
  for (const Json& arguments : {Json::object(), Json{{"book", ""}}, Json{{"book", 12}}, Json{{"book", nullptr}}})
    EXPECT_EQ(resolve_book_argument(arguments, built_in).value(), "osbooks-microbiology") << arguments.dump();
  EXPECT_EQ(resolve_book_argument(Json{{"book", "osbooks-physics-bundle/college-physics"}}, built_in).value(),
            "osbooks-physics-bundle/college-physics");
  auto refused = resolve_book_argument(Json{{"book", "Osbooks-Biology"}}, built_in);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_error);
  EXPECT_EQ(text_of(refused.error()),
            "Osbooks-Biology is not a valid book id — book ids look like osbooks-<name> in lowercase (letters, digits, "
            "dots, hyphens), e.g. osbooks-microbiology, or osbooks-<bundle>/<book-slug> for a book inside a bundle "
            "repo; openstax_books lists them.");
  // A non-empty string that does not parse is refused even though a default exists; falling back
  // would quietly answer from a different book.
  EXPECT_FALSE(resolve_book_argument(Json{{"book", "osbooks-physics-bundle/"}}, built_in));

  // The session's default is returned as it stands, without going through the parser, so whoever
  // chooses it is responsible for its form.
  EXPECT_EQ(resolve_book_argument(Json::object(), DefaultBook::chosen("not a book id")).value(), "not a book id");
  EXPECT_EQ(resolve_book_argument(Json{{"book", "osbooks-a"}}, DefaultBook::none_required()).value(), "osbooks-a");
  // Both sessions lack a default, but the replies steer differently: one asks for a book to be
  // passed, the other says that books are optional.
  EXPECT_EQ(text_of(resolve_book_argument(Json::object(), DefaultBook::none_required()).error()),
            "no default book for this session — call openstax_books and pass `book`");
  EXPECT_EQ(text_of(resolve_book_argument(Json::object(), DefaultBook::none_optional()).error()),
            "this session has no default book — textbooks are optional here; if one would genuinely help, find it "
            "with openstax_books and pass `book`");
}

TEST(BookPropertySchema, TellsTheSessionsRule) {
  // The whole object is compared once, which also proves that the schema has no further keys; the
  // later checks look at the description alone.
  EXPECT_EQ(book_property_schema(DefaultBook::chosen("osbooks-chemistry-2e")),
            (Json{{"type", "string"},
                  {"description", "Book id from openstax_books; omit for the default (osbooks-chemistry-2e)."}}));
  EXPECT_EQ(book_property_schema(DefaultBook::built_in())["description"],
            "Book id from openstax_books; omit for the default (osbooks-microbiology).");
  EXPECT_EQ(book_property_schema(DefaultBook::none_required())["description"],
            "Book id from openstax_books. Required in this session: there is no default book.");
}

TEST(OpenStaxSourceLine, WithAndWithoutLicence) {
  EXPECT_EQ(openstax_source_line("Biology 2e", citation::SourceLicense{"CC BY 4.0", "https://creativecommons.org/licenses/by/4.0/"},
                                 std::string("https://openstax.org")),
            "Source: Biology 2e — OpenStax, licensed CC BY 4.0 (https://creativecommons.org/licenses/by/4.0/).");
  // A missing licence is stated in the line rather than left out, so the reader is told to check
  // before reuse.
  EXPECT_EQ(openstax_source_line("Biology", std::nullopt, std::string("https://openstax.org")),
            "Source: Biology — OpenStax (its license could not be read; check the book's page on openstax.org before "
            "reuse).");
}

}  // namespace
}  // namespace corvanel::tools::openstax
