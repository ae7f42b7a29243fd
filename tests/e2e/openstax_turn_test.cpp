// A teaching turn over the server whose model reads a book: the scripted answers call
// openstax_toc and openstax_read, served by the OpenStax fake that the server's reader is
// pointed at (the server's test build, which takes the fake's bases from its environment); the
// stored chat keeps the section's citation record.
#include "e2e/chat_fixture.h"
#include "support/openstax_fake.h"
#include "support/scripted_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanel::e2e {
namespace {

using ::testing::HasSubstr;
using testing::fake_fixture;
using testing::OpenStaxHost;

class OpenStaxTurn : public ServedChat {
 protected:
  OpenStaxTurn() {
    const auto bases = books.bases();
    server_program = CORVANEL_SERVE_TEST_PROGRAM;
    server_env["CORVANEL_TEST_OPENSTAX_BASES"] =
        bases.api_base + " " + bases.raw_base + " " + bases.site_base + " " + bases.mirror_base;
    server_env["GITHUB_TOKEN"] = std::nullopt;
    books.answer(OpenStaxHost::api, "/repos/openstax/osbooks-biology/contents/collections",
                 fake_fixture("biology/collections.json", "application/json"));
    books.answer(OpenStaxHost::raw, "/openstax/osbooks-biology/main/META-INF/books.xml",
                 fake_fixture("biology/books.xml"));
    books.answer(OpenStaxHost::raw, "/openstax/osbooks-biology/main/collections/biology-2e.collection.xml",
                 fake_fixture("biology/biology-2e.collection.xml"));
    books.answer(OpenStaxHost::raw, "/openstax/osbooks-biology/main/modules/m58802/index.cnxml",
                 fake_fixture("module-m58802.cnxml"));
    books.answer(OpenStaxHost::site,
                 "/apps/cms/api/v2/pages/?type=books.Book&fields=title,authors,publish_date&limit=250",
                 fake_fixture("cms-books.json", "application/json"));
  }

  testing::OpenStaxFake books;
};

FakeAnswer tool_call(std::string id, std::string name, Json arguments) {
  return {200, testing::chat_completions_stream(
                   {.tool_calls = {{std::move(id), std::move(name), {arguments.dump()}}}, .stop = "tool_use"})};
}

TEST_F(OpenStaxTurn, TheModelReadsATableOfContentsAndASectionAndTheChatKeepsItsSource) {
  model.push(tool_call("call_toc", "openstax_toc", Json{{"book", "osbooks-biology"}}));
  model.push(tool_call("call_read", "openstax_read", Json{{"book", "osbooks-biology"}, {"moduleId", "m58802"}}));
  // The last answer waits until the turn's stream is open.
  auto events = send_and_follow(text_input("What is biology?"), reply({"Biology is the study of life."}));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(model.wait_for_completions(3, kStartLimit));

  const auto requests = model.completions();
  ASSERT_GE(requests.size(), 3u);
  const std::string tools = requests[0]["tools"].dump();
  EXPECT_THAT(tools, HasSubstr("\"openstax_books\""));
  EXPECT_THAT(tools, HasSubstr("\"openstax_toc\""));
  EXPECT_THAT(tools, HasSubstr("\"openstax_read\""));
  EXPECT_THAT(requests[1]["messages"].dump(), HasSubstr("The Study of Life — m58802, m66426"));
  EXPECT_THAT(requests[2]["messages"].dump(), HasSubstr("# The Science of Biology"));

  Json source;
  for (const auto& message : stored_messages()) {
    if (message.value("toolName", "") != "openstax_read") continue;
    source = message["details"]["source"];
  }
  ASSERT_TRUE(source.is_object()) << Json(stored_messages()).dump();
  EXPECT_EQ(source["title"], "Biology 2e");
  EXPECT_EQ(source["section"], "The Science of Biology");
  EXPECT_EQ(source["publisher"], "OpenStax");
  EXPECT_GE(books.count(OpenStaxHost::raw, "/openstax/osbooks-biology/main/modules/m58802/index.cnxml"), 1u);
}

}  // namespace
}  // namespace corvanel::e2e
