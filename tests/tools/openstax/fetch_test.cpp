/*
 * Exercises the fetch layer against fake hosts: a test registers answers, runs a fetch to its end
 * through the harness, then checks both the result and the requests the fake recorded. The request
 * counts matter as much as the texts, since they show whether the mirror, a retry or the cache was
 * used. Answers must be registered before the fetch that needs them. A harness keeps one reader
 * with one cache, so tests use a new path or a new harness where an earlier success would
 * otherwise answer.
 */
#include "tools/openstax/fetch.h"

#include "tools/openstax/reader_harness.h"

#include <gtest/gtest.h>

namespace corvanel::tools::openstax {
namespace {

using testing::OpenStaxAnswer;
using testing::OpenStaxHost;

constexpr std::string_view kBooksXml = "/openstax/osbooks-biology/main/META-INF/books.xml";
constexpr std::string_view kOrgPage1 = "/orgs/openstax/repos?per_page=100&page=1";

// Goes through the harness's own reader, so a repeated path within one test can be answered from
// its cache. Tests that need another base address or time limit build their own reader and call
// h.run directly.
std::expected<RepoFile, std::string> repo_file(ReaderHarness& h, std::string_view path) {
  return h.run(fetch_repo_file(*h.reader, std::string(path)));
}
std::expected<std::string, std::string> api_text(ReaderHarness& h, std::string_view path) {
  return h.run(api_get_text(*h.reader, std::string(path)));
}

TEST(OpenStaxFetch, TheMirrorAnswersFirstAndItsFailuresAreSilent) {
  ReaderHarness h;
  h.fake.answer(OpenStaxHost::raw, std::string(kBooksXml), {.body = "raw copy"});
  auto file = repo_file(h, kBooksXml);  // the mirror has no copy: 404
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->text, "raw copy");
  EXPECT_FALSE(file->from_mirror);
  // The mirror's path is the raw path with "/openstax" put in front, so here it starts
  // "/openstax/openstax/osbooks-biology". A count of 1 also shows that the mirror's 404 was not
  // tried again.
  EXPECT_EQ(h.fake.count(OpenStaxHost::mirror, "/openstax" + std::string(kBooksXml)), 1u);

  // A second harness is needed because the first reader has already cached this path and would
  // answer without asking any host.
  ReaderHarness m;
  m.fake.answer(OpenStaxHost::mirror, "/openstax" + std::string(kBooksXml), {.body = "mirror copy"});
  auto mirrored = repo_file(m, kBooksXml);
  ASSERT_TRUE(mirrored) << mirrored.error();
  EXPECT_EQ(mirrored->text, "mirror copy");
  EXPECT_TRUE(mirrored->from_mirror);
  EXPECT_TRUE(m.fake.requests(OpenStaxHost::raw).empty());
}

TEST(OpenStaxFetch, UnsuccessfulStatusesGiveTheToolsTexts) {
  ReaderHarness h(false);
  // The error text holds the full URL, so the expected one is built from the reader's own base
  // address.
  const std::string raw = h.reader->bases().raw_base + std::string(kBooksXml);
  auto missing = repo_file(h, kBooksXml);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not fetch " + raw + ": HTTP 404");
  EXPECT_EQ(h.fake.count(OpenStaxHost::raw, kBooksXml), 1u);  // a 4xx is not retried

  const std::string module = "/openstax/osbooks-biology/main/modules/m1/index.cnxml";
  h.fake.answer(OpenStaxHost::raw, module, {.status = 503});
  // The clock starts before the call so that the check below covers the pause between the two
  // tries. Only a lower bound is checked, so a slow machine cannot make it fail.
  const auto start = std::chrono::steady_clock::now();
  auto unavailable = repo_file(h, module);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), "could not fetch " + h.reader->bases().raw_base + module + ": HTTP 503");
  // The 503 is a standing answer, so both the first try and the single retry get it: two requests,
  // then the error.
  EXPECT_EQ(h.fake.count(OpenStaxHost::raw, module), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // One 5xx, then success: the retry answers.
  const std::string flaky = "/openstax/osbooks-biology/main/collections/biology.collection.xml";
  // A queued answer is used up by one request, after which the standing answer applies: the first
  // try gets 502 and the retry gets the body.
  h.fake.queue(OpenStaxHost::raw, flaky, {.status = 502});
  h.fake.answer(OpenStaxHost::raw, flaky, {.body = "<col:collection/>"});
  auto retried = repo_file(h, flaky);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->text, "<col:collection/>");

  const std::string api = h.reader->bases().api_base + std::string(kOrgPage1);
  // A 403 from the API adds the advice about the token to the error, while the 429 below reports
  // the bare status.
  h.fake.answer(OpenStaxHost::api, std::string(kOrgPage1), {.status = 403});
  EXPECT_EQ(api_text(h, kOrgPage1).error(),
            "API request to " + api + " failed: HTTP 403 — the rate limit was likely hit; set GITHUB_TOKEN to raise it");
  const std::string page2 = "/orgs/openstax/repos?per_page=100&page=2";
  h.fake.answer(OpenStaxHost::api, page2, {.status = 429});
  EXPECT_EQ(api_text(h, page2).error(), "API request to " + h.reader->bases().api_base + page2 + " failed: HTTP 429");
}

TEST(OpenStaxFetch, TransportFailuresAreRetriedOnceAndWorded) {
  ReaderHarness h(false);
  // A base nobody listens on.
  OpenStaxBases bases = h.reader->bases();
  // Port 1 on the loopback address is expected to have no listener, so the request fails before
  // there is any HTTP status to report.
  bases.api_base = "http://127.0.0.1:1";
  OpenStaxReader reader(bases, std::nullopt, h.client);
  auto failed = h.run(api_get_text(reader, "/repos/openstax/osbooks-x/contents/collections"));
  ASSERT_FALSE(failed);
  // Only the start of the message is compared, because the rest is the transport's own wording.
  EXPECT_TRUE(failed.error().starts_with("API request to http://127.0.0.1:1/repos/openstax/osbooks-x/contents/collections "
                                         "failed: "))
      << failed.error();
}

TEST(OpenStaxFetch, AStalledAnswerEndsAtTheClientsLimitAndIsRetriedOnce) {
  ReaderHarness h(false);
  // The reader's own client gives each request 20 seconds; this one gives it a fifth of one.
  const auto quick = http::build_tool_client(h.runtime.executor(), {.user_agent = std::string(kOpenStaxUserAgent),
                                                                    .total_timeout = std::chrono::milliseconds(200)});
  // The time limit belongs to the client, so a second reader is built around the quick one while
  // the fake hosts stay the same.
  OpenStaxReader reader(h.reader->bases(), std::nullopt, quick);
  h.fake.answer(OpenStaxHost::raw, std::string(kBooksXml), {.stall = true});
  auto stalled = h.run(fetch_repo_file(reader, std::string(kBooksXml)));
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("could not fetch " + reader.bases().raw_base + std::string(kBooksXml) + ": "))
      << stalled.error();
  // Running out of time is handled like a 5xx: one try and one retry, about 200 ms each, then the
  // error.
  EXPECT_EQ(h.fake.count(OpenStaxHost::raw, kBooksXml), 2u);
}

TEST(OpenStaxFetch, OnlyApiRequestsCarryTheAcceptHeaderAndTheToken) {
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Each token gets a fresh harness; otherwise the second pass would be answered from the cache
    // and send no request to inspect.
    ReaderHarness h(true, token);  // no token, and an empty one, which counts as none
    h.fake.answer(OpenStaxHost::api, std::string(kOrgPage1), {.body = "[]"});
    ASSERT_TRUE(api_text(h, kOrgPage1));
    const auto api = h.fake.requests(OpenStaxHost::api);
    ASSERT_EQ(api.size(), 1u);
    EXPECT_EQ(api[0].header("Accept"), "application/vnd.github+json");
    EXPECT_FALSE(api[0].header("Authorization").has_value());
  }

  ReaderHarness h(true, "tok123");
  h.fake.answer(OpenStaxHost::api, std::string(kOrgPage1), {.body = "[]"});
  h.fake.answer(OpenStaxHost::raw, std::string(kBooksXml), {.body = "x"});
  h.fake.answer(OpenStaxHost::site, "/listing", {.body = "{}"});
  ASSERT_TRUE(api_text(h, kOrgPage1));
  // No mirror answer is registered, so this one fetch asks the mirror and then the raw host, and
  // the loop below has requests from both to look at.
  ASSERT_TRUE(repo_file(h, kBooksXml));
  ASSERT_TRUE(h.run(fetch_site_text(*h.reader, "/listing")));
  const auto api = h.fake.requests(OpenStaxHost::api);
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(api[0].header("Authorization"), "Bearer tok123");
  for (auto host : {OpenStaxHost::raw, OpenStaxHost::mirror, OpenStaxHost::site}) {
    const auto requests = h.fake.requests(host);
    // Without this check a host that was never asked would pass, since the inner loop would have
    // nothing to test.
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
      EXPECT_FALSE(request.header("Authorization").has_value()) << request.target;
      // An Accept header with some other value is allowed; only the API's media type must not
      // reach these hosts.
      EXPECT_FALSE(request.header("Accept").has_value() && request.header("Accept") == "application/vnd.github+json");
      EXPECT_EQ(request.header("User-Agent"), "corvanel-openstax-tools");
    }
  }
}

TEST(OpenStaxFetch, TheTokenDoesNotFollowARedirectToAnotherHost) {
  ReaderHarness h(false, "tok123");
  const std::string path = "/repos/openstax/osbooks-biology/contents/collections";
  // The API host sends the client on to the raw host, which is a different origin. The checks
  // below look at both requests: the first must carry the token, or its absence from the second
  // would prove nothing.
  h.fake.answer(OpenStaxHost::api, path, testing::fake_redirect(h.fake.url(OpenStaxHost::raw, "/moved")));
  h.fake.answer(OpenStaxHost::raw, "/moved", {.body = "[]"});
  auto text = api_text(h, path);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "[]");
  EXPECT_EQ(h.fake.requests(OpenStaxHost::api)[0].header("Authorization"), "Bearer tok123");
  const auto moved = h.fake.requests(OpenStaxHost::raw);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_FALSE(moved[0].header("Authorization").has_value());

  // A redirect within the API's own origin keeps it.
  h.fake.answer(OpenStaxHost::api, "/repos/openstax/osbooks-chem/contents/collections",
                testing::fake_redirect(h.fake.url(OpenStaxHost::api, "/same")));
  h.fake.answer(OpenStaxHost::api, "/same", {.body = "[]"});
  ASSERT_TRUE(api_text(h, "/repos/openstax/osbooks-chem/contents/collections"));
  const auto api = h.fake.requests(OpenStaxHost::api);
  // Checking the target first makes sure that the header examined next is that of the redirected
  // request and not of the one before it.
  EXPECT_EQ(api.back().target, "/same");
  EXPECT_EQ(api.back().header("Authorization"), "Bearer tok123");
}

TEST(OpenStaxFetch, MirrorPathsOfTheApi) {
  // The listing's query must match exactly, so the same parameters in another order have no mirror
  // path. A repository name needs at least one character after "osbooks-": "a.b-c2" passes, while
  // nothing at all, a capital letter or a further slash does not. The path must also end at
  // "collections".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"/orgs/openstax/repos?per_page=100&page=1", "/api/orgs/openstax/repos.json"},
      {"/orgs/openstax/repos?per_page=100&page=2", std::nullopt},
      {"/orgs/openstax/repos?page=1&per_page=100", std::nullopt},
      {"/repos/openstax/osbooks-biology/contents/collections", "/api/repos/openstax/osbooks-biology/contents/collections.json"},
      {"/repos/openstax/osbooks-a.b-c2/contents/collections", "/api/repos/openstax/osbooks-a.b-c2/contents/collections.json"},
      {"/repos/openstax/osbooks-/contents/collections", std::nullopt},
      {"/repos/openstax/osbooks-Bio/contents/collections", std::nullopt},
      {"/repos/openstax/osbooks-a/b/contents/collections", std::nullopt},
      {"/repos/other/osbooks-a/contents/collections", std::nullopt},
      {"/repos/openstax/osbooks-a/contents/collections/x", std::nullopt},
  };
  for (const auto& [path, mirror] : cases) EXPECT_EQ(mirror_path_for(path), mirror) << path;
}

TEST(OpenStaxFetch, OnlyTheFirstListingPageIsAskedOfTheMirror) {
  ReaderHarness h;
  h.fake.answer(OpenStaxHost::mirror, "/openstax/api/orgs/openstax/repos.json", {.body = "[1]"});
  h.fake.answer(OpenStaxHost::api, "/orgs/openstax/repos?per_page=100&page=2", {.body = "[2]"});
  // value() throws when the fetch failed, so an error ends the test here instead of being compared
  // as text.
  EXPECT_EQ(api_text(h, kOrgPage1).value(), "[1]");
  EXPECT_EQ(api_text(h, "/orgs/openstax/repos?per_page=100&page=2").value(), "[2]");
  // Two fetches give one request per host: page 1 was settled by the mirror without the API, and
  // page 2 went to the API without trying the mirror.
  EXPECT_EQ(h.fake.requests(OpenStaxHost::mirror).size(), 1u);
  EXPECT_EQ(h.fake.requests(OpenStaxHost::api).size(), 1u);
}

TEST(OpenStaxFetch, BodiesAreDecodedByTheirCharset) {
  // The body is the raw bytes as sent, and the text is the UTF-8 expected after decoding.
  struct Case {
    std::string content_type;
    std::string body;
    std::string text;
  };
  // ISO-8859-1 is read as windows-1252, as browsers do, so byte 0x93 becomes a curly quote and not
  // a control character. The UTF-16 bodies hold zero bytes, so their length of 6 is given
  // explicitly; a plain literal would stop at the first zero. An ill-formed byte costs one
  // replacement character and does not fail the fetch.
  const std::vector<Case> cases{
      {"text/xml; charset=windows-1252", "caf\xE9 \x80", "café €"},
      {"text/xml; charset=ISO-8859-1", "\x93q\x94", "\u201Cq\u201D"},
      {"text/xml", "caf\xC3\xA9", "café"},
      {"text/xml; charset=utf-8", "bad \xFF end", "bad \uFFFD end"},
      {"text/xml; charset=windows-1252", std::string("\xFF\xFE" "a\0\xE9\0", 6), "aé"},  // the BOM wins
      {"text/xml", std::string("\xFE\xFF\0a\0\xE9", 6), "aé"},                     // big-endian BOM
      {"text/xml; charset=utf-8", "\xEF\xBB\xBFhi", "hi"},                      // the BOM is removed
      {"text/xml; charset=no-such-label", "caf\xC3\xA9", "café"},               // unknown: UTF-8
  };
  ReaderHarness h(false);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // All cases share one reader, which caches successes by path, so each needs a path of its own.
    const std::string path = "/openstax/osbooks-x/main/f" + std::to_string(i);
    h.fake.answer(OpenStaxHost::raw, path, {.body = cases[i].body, .headers = {{"Content-Type", cases[i].content_type}}});
    auto file = repo_file(h, path);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->text, cases[i].text) << cases[i].content_type;
  }
}

TEST(OpenStaxFetch, SuccessIsCachedAndFailureIsAskedAgain) {
  ReaderHarness h(false);
  h.fake.queue(OpenStaxHost::raw, std::string(kBooksXml), {.body = "first"});
  h.fake.answer(OpenStaxHost::raw, std::string(kBooksXml), {.status = 500});  // the network "goes down"
  // This uses up the queued answer. From here on the host gives 500, so the second read can only
  // succeed from the cache, and the count of 1 confirms that nothing was sent.
  EXPECT_EQ(repo_file(h, kBooksXml)->text, "first");
  EXPECT_EQ(repo_file(h, kBooksXml)->text, "first");
  EXPECT_EQ(h.fake.count(OpenStaxHost::raw, kBooksXml), 1u);

  const std::string other = "/openstax/osbooks-x/main/META-INF/books.xml";
  // Had the 404 been remembered, the second fetch would fail too. It is not stored, so the host is
  // asked again and gives "later".
  h.fake.queue(OpenStaxHost::raw, other, {.status = 404});
  h.fake.answer(OpenStaxHost::raw, other, {.body = "later"});
  EXPECT_FALSE(repo_file(h, other));
  EXPECT_EQ(repo_file(h, other)->text, "later");
}

TEST(OpenStaxFetch, ABodyPastTheLimitIsRefusedAndNotCached) {
  // The body is one byte over its limit of 1000 but far below the 1 MiB of the cache, so the empty
  // cache below comes from the refusal and not from a lack of room.
  ReaderHarness h(false, std::nullopt, {.cache_bytes = 1 << 20, .body_bytes = 1000});
  h.fake.answer(OpenStaxHost::raw, std::string(kBooksXml), {.body = std::string(1001, 'x')});
  auto file = repo_file(h, kBooksXml);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().starts_with("could not ")) << file.error();
  EXPECT_EQ(h.reader->cache_size(), 0u);
}

TEST(OpenStaxReaderCache, LeastRecentlyUsedEntriesLeaveFirst) {
  ReaderHarness h(false, std::nullopt, {.cache_bytes = 30, .body_bytes = 100});
  const auto& reader = *h.reader;
  // An entry costs the bytes of its key plus those of its value, here 1 + 9 = 10, so three entries
  // fill the limit of 30 exactly without pushing any out.
  reader.cache_put("a", "123456789");  // 10 bytes each
  reader.cache_put("b", "123456789");
  reader.cache_put("c", "123456789");
  EXPECT_EQ(reader.cache_size(), 30u);
  EXPECT_TRUE(reader.cache_get("a"));  // a is now the most recent
  // The read above moved a behind the others, leaving b the oldest. Adding d would make 40 bytes,
  // so b goes and the total is 30 again.
  reader.cache_put("d", "123456789");  // b leaves
  EXPECT_FALSE(reader.cache_get("b"));
  EXPECT_TRUE(reader.cache_get("a"));
  EXPECT_TRUE(reader.cache_get("c"));
  EXPECT_TRUE(reader.cache_get("d"));
  // The entry for c shrinks from 10 bytes to 1 + 1 = 2, so the total falls from 30 to 22; adding
  // without taking off the old size would give 32.
  reader.cache_put("c", "1");  // a replacement counts its new size
  EXPECT_EQ(reader.cache_size(), 22u);
  // At 3 + 40 = 43 bytes it could never fit in 30. It is turned away before anything is evicted,
  // which is why the size stays 22.
  reader.cache_put("big", std::string(40, 'x'));  // larger than the whole cache: not kept
  EXPECT_FALSE(reader.cache_get("big"));
  EXPECT_EQ(reader.cache_size(), 22u);
  reader.cache_remove("a");
  EXPECT_FALSE(reader.cache_get("a"));
  // Removing a takes off its 10 bytes, which leaves c with 2 and d with 10.
  EXPECT_EQ(reader.cache_size(), 12u);
}

}  // namespace
}  // namespace corvanel::tools::openstax
