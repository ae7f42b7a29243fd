// /api/custom-provider: the view and its tag, saves with their key decisions, patches,
// deletes, and the secrecy of the key in every answer and log line.
#include "api/remote/auth.h"
#include "api/router.h"
#include "api/routes/custom_endpoint.h"
#include "app/settings/custom_endpoint.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "store/credentials/api_keys.h"
#include "store/secrets/chunked.h"
#include "support/fake_http_server.h"
#include "support/fake_keyring.h"
#include "support/files.h"
#include "support/launch_token.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace corvanel::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using corvanel::testing::kLaunch;
// A distinctive text, so that a search for it in an answer, the settings file or the captured log
// shows whether the key leaked there.
constexpr const char* kKey = "sk-custom-secret-5150";

// Each test gets its own folder, fake keyring, state and model server, and most requests pass
// through the built router, so authorization and the tag check take part. Members are destroyed in
// reverse order: the model server, router and state go before the folder and the runtime they use.
class CustomEndpointRoutes : public ::testing::Test {
 protected:
  // A key in the environment would change keySource and keyPresent, so the variable is cleared
  // before each test. The secret backend has to be in the config before new_app_state takes it. It
  // is a Chunked store over the fake keyring, so no real keychain is touched and a test can make
  // reads fail.
  void SetUp() override {
    ::unsetenv("CORVANEL_CUSTOM_API_KEY");
    auto config = core_config(dir.path());
    config.secret_backend = std::make_shared<store::secrets::Chunked>(keyring, store::secrets::kKeyringEntryLimit);
    state = new_app_state(std::move(config), kLaunch);
    app = build_router(state);
  }

  // Sends one request as the launch page and blocks until the answer is there. An empty if_match
  // leaves the header out altogether, which is how a save without a tag is tried.
  net::Response call(std::string method, std::optional<Json> body = std::nullopt, std::string if_match = "") {
    net::Headers headers;
    headers.set("Authorization", "Bearer " + kLaunch);
    if (body) headers.set("Content-Type", "application/json");
    if (!if_match.empty()) headers.set("If-Match", if_match);
    auto request = net::Request::make(std::move(method), "/api/custom-provider", std::move(headers),
                                      body ? body->dump() : std::string());
    return runtime.block_on(app(request));
  }
  // Asks with a fresh GET each time; a missing header gives an empty string, and call() then sends
  // no If-Match.
  std::string etag() { return std::string(call("GET").headers.get("ETag").value_or("")); }
  // Takes the current tag just before posting, so a refusal seen through save() is about the body
  // and not about a stale tag. Tests of the tag itself use call().
  net::Response save(Json body) { return call("POST", std::move(body), etag()); }
  static Json json(const net::Response& r) { return Json::parse(r.body_text()); }
  // Opens a new ApiKeyStore over the same auth.json, settings path and secret backend, so it reads
  // what was persisted and not what the routes may hold in memory. A read error fails the test, so
  // nullopt in a passing test means that no key is stored.
  std::optional<std::string> stored_key() {
    auto key = store::credentials::ApiKeyStore(dir / "auth.json", state->services.settings_path)
                   .with_secret_backend(state->services.secret_store)
                   .read_api_key("CORVANEL_CUSTOM_API_KEY");
    EXPECT_TRUE(key) << key.error().text();
    return key ? *key : std::nullopt;
  }

  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<testing::FakeKeyring> keyring = std::make_shared<testing::FakeKeyring>();
  std::shared_ptr<AppState> state;
  net::Handler app;
  // Answers the same two ids for every path and with or without a key, so /v1 and /v2 are
  // different addresses that both probe well.
  testing::FakeHttpServer models{[](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.respond(200, R"({"data":[{"id":"m1"},{"id":"m2"}]})");
  }};
};

TEST_F(CustomEndpointRoutes, NothingConfiguredGivesTheEmptyViewWithATag) {
  const auto r = call("GET");
  ASSERT_EQ(r.status, 200);
  // Compared as text, not as parsed JSON, so the order of the fields is fixed too.
  EXPECT_EQ(r.body_text(),
            R"({"baseUrl":"","authMode":"keyless","models":[],"overrides":{},"manualModels":[],)"
            R"("keyPresent":false,"keySource":"none","keyReuseRequired":false})");
  const std::string tag(r.headers.get("ETag").value_or(""));
  // Sixteen characters between two quotes, the shape of the made-up tag in the next test. A second
  // GET with nothing changed must give the same tag, or every save would be refused as stale.
  EXPECT_EQ(tag.size(), 18u);
  EXPECT_EQ(etag(), tag);
  ::setenv("CORVANEL_CUSTOM_API_KEY", "env-key", 1);
  // The variable is set after the state was built and still shows, so it is read per request. It
  // is reported even though no endpoint is configured.
  EXPECT_EQ(json(call("GET"))["keySource"], "env");
  ::unsetenv("CORVANEL_CUSTOM_API_KEY");
}

TEST_F(CustomEndpointRoutes, SaveNeedsTheCurrentTag) {
  const Json body{{"baseUrl", models.url("/v1")}, {"authMode", "keyless"}};
  // No If-Match at all is refused just as a wrong tag is, so a client cannot overwrite settings it
  // has not read.
  const auto r = call("POST", body);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json(r)["code"], "etag_mismatch");
  EXPECT_EQ(call("POST", body, "\"0000000000000000\"").status, 409);
  EXPECT_EQ(save(body).status, 200);
}

TEST_F(CustomEndpointRoutes, SaveStoresTheBoundKeyAndNeverShowsIt) {
  testing::LogCapture logs;
  // The address is trimmed and loses its trailing slashes: " .../v1/// " is saved as ".../v1". Of
  // the manual ids, " extra " is trimmed, and the empty text and the number 5 are dropped without
  // failing the save.
  const auto r = save(Json{{"baseUrl", " " + models.url("/v1///") + " "}, {"authMode", "apiKey"}, {"key", kKey},
                           {"manualModels", {" extra ", "", 5}}});
  ASSERT_EQ(r.status, 200) << r.body_text();
  const Json view = json(r);
  EXPECT_EQ(view["baseUrl"], models.url("/v1"));
  EXPECT_EQ(view["models"], Json::parse(R"([{"id":"m1"},{"id":"m2"}])"));
  EXPECT_EQ(view["manualModels"], Json::parse(R"(["extra"])"));
  EXPECT_EQ(view["keySource"], "file");
  EXPECT_FALSE(r.headers.get("ETag").value_or("").empty());
  EXPECT_THAT(r.body_text(), Not(HasSubstr(kKey)));
  // The last request the model server saw is the probe made by this save, so the key does reach
  // the endpoint while staying out of every answer.
  EXPECT_EQ(models.requests().back().header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(stored_key(), kKey);
  const Json settings = Json::parse(testing::read_file(state->services.settings_path));
  // The binding is JSON text held inside a JSON string of auth.json, hence the two parses.
  const auto binding = Json::parse(Json::parse(testing::read_file(dir / "auth.json"))["CORVANEL_CUSTOM_BINDING"].get<std::string>());
  // The same nonce in both files ties the stored key to this saved section. Code that writes one
  // side without the other breaks the pair.
  EXPECT_EQ(settings["customProvider"]["credentialBindingId"], binding["nonce"]);
  EXPECT_THAT(testing::read_file(state->services.settings_path), Not(HasSubstr(kKey)));
  EXPECT_THAT(logs.text(), Not(HasSubstr(kKey)));
}

TEST_F(CustomEndpointRoutes, RetainedKeyRules) {
  ASSERT_EQ(save(Json{{"baseUrl", models.url("/v1")}, {"authMode", "apiKey"}, {"key", kKey}}).status, 200);
  // Same address, no key: the stored key goes on under the new nonce.
  ASSERT_EQ(save(Json{{"baseUrl", models.url("/v1")}, {"authMode", "apiKey"}, {"key", "   "}}).status, 200);
  // A key of blanks only counts as no key given; it neither replaces nor erases the stored one.
  EXPECT_EQ(stored_key(), kKey);
  // Only the path differs, on the same host and port, and that is already another endpoint: the
  // retained key does not follow without consent.
  const Json moved{{"baseUrl", models.url("/v2")}, {"authMode", "apiKey"}};
  const auto refused = save(moved);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json(refused)["error"],
            "changing endpoints with a retained key needs a new key or explicit reuse consent (reuseKey: true)");
  Json reuse = moved;
  reuse["reuseKey"] = true;
  // From a paired device, reuse is refused: it could aim the key at the device's own server.
  {
    // call() always carries the launch token, so this request skips the router and goes straight
    // to the route's handler with its caller set by hand.
    net::Headers headers;
    headers.set("Content-Type", "application/json");
    // The tag is current, so the answer is the 403 for the caller and not a 409 for the tag.
    headers.set("If-Match", etag());
    auto request = net::Request::make("POST", "/api/custom-provider", std::move(headers), reuse.dump());
    request.caller = remote::Caller::for_device("phone");
    request.params = {};
    const auto r = runtime.block_on(post_custom_provider_route(state)(request));
    EXPECT_EQ(r.status, 403);
    EXPECT_THAT(r.body_text(), Not(HasSubstr(kKey)));
  }
  // The same body from the launch page is accepted, so the refusal above came from the caller
  // alone.
  EXPECT_EQ(save(reuse).status, 200);
  EXPECT_EQ(stored_key(), kKey);
  // Keyless removes the stored key.
  ASSERT_EQ(save(Json{{"baseUrl", models.url("/v2")}, {"authMode", "keyless"}, {"key", "ignored"}}).status, 200);
  // The key sent along with keyless is neither stored nor, as the probe's missing Authorization
  // header shows, sent.
  EXPECT_EQ(stored_key(), std::nullopt);
  EXPECT_FALSE(models.requests().back().header("Authorization"));
  // The address is unchanged here, so consent is not the question: there is simply no key left to
  // retain.
  const auto none = save(Json{{"baseUrl", models.url("/v2")}, {"authMode", "apiKey"}});
  EXPECT_EQ(json(none)["error"], "authMode apiKey needs a key (none stored, none provided)");
}

// The key and its binding are staged before the section is written: when the settings write
// fails, the staged record is dropped and the previous key and binding stay in use.
TEST_F(CustomEndpointRoutes, AFailedSettingsWriteKeepsThePreviousKey) {
  ASSERT_EQ(save(Json{{"baseUrl", models.url("/v1")}, {"authMode", "apiKey"}, {"key", kKey}}).status, 200);
  // Taken while writes still work, and used twice: to get the save past the tag check, and to show
  // afterwards that nothing changed.
  const std::string tag = etag();
  // Files over 1000 bytes cannot be written: auth.json still can, the padded section cannot.
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with an error; the signal's default action
  // would end the test process.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be put
  // back without privileges.
  rlimit small = saved;
  small.rlim_cur = 1000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // Six ids of 250 bytes are 1500 bytes of padding, more than the 1000-byte limit by themselves,
  // while the short key record stays under it.
  const auto r = call("POST",
                      Json{{"baseUrl", models.url("/v2")}, {"authMode", "apiKey"}, {"key", "sk-new-key"},
                           {"manualModels", Json(std::vector<std::string>(6, std::string(250, 'x')))}},
                      tag);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit holds for the whole process, so it is restored right after the call, before any
  // assertion or further request.
  EXPECT_EQ(r.status, 500) << r.body_text();
  // An equal tag, the old key and the old address together show that no half of the failed save
  // stayed behind.
  EXPECT_EQ(etag(), tag);
  EXPECT_EQ(stored_key(), kKey);
  EXPECT_EQ(json(call("GET"))["baseUrl"], models.url("/v1"));
}

// An id typed by hand is bounded as a listed one is: one past the bound is dropped.
TEST_F(CustomEndpointRoutes, AHandTypedModelIdPastTheBoundIsDroppedAsAListedOneIs) {
  const std::string longest(engine::kMaxCustomModelIdBytes, 'a');
  const std::string too_long(engine::kMaxCustomModelIdBytes + 1, 'b');
  // The bound is inclusive: an id of exactly the maximum length is kept, one byte more is dropped.
  // The padded third id is still too long after trimming. Dropping an id does not fail the save.
  const auto r = save(Json{{"baseUrl", models.url("/v1")}, {"authMode", "keyless"},
                           {"manualModels", {longest, too_long, " " + too_long + " "}}});
  ASSERT_EQ(r.status, 200) << r.body_text();
  EXPECT_EQ(json(r)["manualModels"], Json::array({longest}));
  EXPECT_EQ(json(call("GET"))["manualModels"], Json::array({longest}));
}

// A key with a control character inside could never be sent: refused before the probe, so a
// save with manual ids cannot store it either. White space around it is trimmed as before.
TEST_F(CustomEndpointRoutes, AKeyWithControlCharactersIsRefused) {
  // In order: a CR LF pair, a NUL, an ESC and U+2028, the line separator, as UTF-8. The NUL case
  // passes its length of 6, since a plain C string would end at "sk-a". The last two literals are
  // split because a hex escape would take the following b as another digit.
  const std::string refused[] = {"sk-a\r\nb", std::string("sk-a\0b", 6), "sk-a\x1B" "b", "sk-a\xE2\x80\xA8" "b"};
  for (const auto& key : refused) {
    // Manual ids would let a save through even when its probe fails, so they are given here to
    // show that the key check does not depend on the probe.
    const auto r = save(Json{{"baseUrl", models.url("/v1")}, {"authMode", "apiKey"}, {"key", key},
                             {"manualModels", {"typed"}}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json(r)["error"], "the API key must not contain control characters or line breaks");
  }
  // No request reached the endpoint, no key was stored and no address was saved: the refusal comes
  // before any effect.
  EXPECT_TRUE(models.requests().empty());
  EXPECT_EQ(stored_key(), std::nullopt);
  EXPECT_EQ(json(call("GET"))["baseUrl"], "");

  // The same kinds of characters at the ends are only white space to trim, as left by pasting a
  // key with its line break.
  const auto trimmed = save(Json{{"baseUrl", models.url("/v1")}, {"authMode", "apiKey"}, {"key", "\t" + std::string(kKey) + "\r\n"}});
  ASSERT_EQ(trimmed.status, 200) << trimmed.body_text();
  EXPECT_EQ(stored_key(), kKey);
}

TEST_F(CustomEndpointRoutes, ProbeFailuresAndManualIds) {
  testing::FakeHttpServer rejecting([](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.respond(401, "");
  });
  // Without manual ids a failed probe leaves nothing to choose from, so the save fails with 502,
  // and the probe's reason is joined to the advice to type ids.
  const auto failed = save(Json{{"baseUrl", rejecting.url("/v1")}, {"authMode", "apiKey"}, {"key", kKey}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(json(failed)["error"], "the endpoint rejected the credential (HTTP 401); the endpoint offered no usable "
                                   "model list — type model ids manually");
  EXPECT_THAT(failed.body_text(), Not(HasSubstr(kKey)));
  // One manual id is enough to save in spite of the 401: the listed models are then empty and the
  // key is stored all the same.
  const auto manual = save(Json{{"baseUrl", rejecting.url("/v1")}, {"authMode", "apiKey"}, {"key", kKey},
                                {"manualModels", {"typed"}}});
  ASSERT_EQ(manual.status, 200);
  EXPECT_EQ(json(manual)["models"], Json::array());
  EXPECT_EQ(stored_key(), kKey);
}

// An endpoint that lists thousands of models: the save keeps the first of them and notes how
// many were listed, and the model list says that it was cut; a later save of a short list
// takes the note away.
TEST_F(CustomEndpointRoutes, AModelListPastTheBoundIsCutAndSaysSo) {
  // Shared with the handler and atomic, because the test changes the count while the server is
  // running.
  auto listing = std::make_shared<std::atomic<int>>(2'500);
  testing::FakeHttpServer many([listing](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    std::string body = R"({"data":[)";
    for (int i = 0; i < listing->load(); ++i) body += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + "\"}";
    co_await ex.respond(200, body + "]}");
  });
  // The list over a state with its engine source, on the same folder.
  const auto listing_state = new_app_state(core_config(dir.path()), kLaunch, runtime.executor());
  net::Handler lister = build_router(listing_state);
  // Returns how many model rows belong to openai-compat together with that provider's own row, or
  // a null value when the provider is not listed.
  auto openai_compat = [&] {
    auto request = testing::launch_request("GET", "/api/models");
    const Json list = Json::parse(runtime.block_on(lister(request)).body_text());
    std::size_t rows = 0;
    for (const Json& row : list["models"]) rows += row["provider"] == "openai-compat" ? 1 : 0;
    for (const Json& row : list["providers"]) {
      if (row["id"] == "openai-compat") return std::make_pair(rows, row);
    }
    return std::make_pair(rows, Json());
  };

  const auto saved = save(Json{{"baseUrl", many.url("/v1")}, {"authMode", "keyless"}});
  ASSERT_EQ(saved.status, 200) << saved.body_text();
  EXPECT_EQ(json(saved)["models"].size(), engine::kKeptCustomModels);
  const Json section = Json::parse(testing::read_file(state->services.settings_path))["customProvider"];
  EXPECT_EQ(section["models"].size(), engine::kKeptCustomModels);
  // The note holds the full count of 2500 while only the first kKeptCustomModels ids are stored;
  // the model list builds its "truncated" entry from the two numbers.
  EXPECT_EQ(section["modelsListed"], 2'500);
  auto [rows, row] = openai_compat();
  EXPECT_EQ(rows, engine::kKeptCustomModels);
  EXPECT_EQ(row["truncated"], (Json{{"keptModels", engine::kKeptCustomModels}, {"totalModels", 2'500}})) << row.dump();

  // Three models fit, so the next save must drop modelsListed. A note left over from the earlier
  // save would go on marking a complete list as cut.
  listing->store(3);
  ASSERT_EQ(save(Json{{"baseUrl", many.url("/v1")}, {"authMode", "keyless"}}).status, 200);
  EXPECT_FALSE(Json::parse(testing::read_file(state->services.settings_path))["customProvider"].contains("modelsListed"));
  std::tie(rows, row) = openai_compat();
  EXPECT_EQ(rows, 3u);
  EXPECT_FALSE(row.contains("truncated")) << row.dump();
}

// What an endpoint lists is stored bounded: each id once, no id too long to be a model's, and
// a list past the body cap saved with its first ids and marked as cut rather than refused.
TEST_F(CustomEndpointRoutes, AListedIdIsStoredOnceAndBoundedAndALongListIsKept) {
  // The handler reads the text anew for each request, so one server can serve both lists of this
  // test.
  auto body = std::make_shared<std::string>();
  testing::FakeHttpServer listing([body](testing::FakeExchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.respond(200, *body);
  });
  const std::string huge(1 << 20, 'h');
  *body = R"({"data":[{"id":"a"},{"id":"b"},{"id":"a"},{"id":")" + huge + R"("},{"id":"a"},{"id":"b"}]})";
  // The list a, b, a, huge, a, b is stored as a, b: repeats fall away, and the id of 1,048,576
  // bytes is dropped without failing the save.
  const auto saved = save(Json{{"baseUrl", listing.url("/v1")}, {"authMode", "keyless"}});
  ASSERT_EQ(saved.status, 200) << saved.body_text().substr(0, 300);
  EXPECT_EQ(json(saved)["models"], (Json{{{"id", "a"}}, {{"id", "b"}}}));
  const std::string settings = testing::read_file(state->services.settings_path);
  EXPECT_EQ(Json::parse(settings)["customProvider"]["models"], (Json{{{"id", "a"}}, {{"id", "b"}}}));
  // With the huge id stored, the file would be over a million bytes.
  EXPECT_LT(settings.size(), 4096u);

  *body = R"({"data":[)";
  // 1500 entries of more than 4000 bytes each make over six million bytes. The ASSERT after the
  // loop stops the test if the cap is ever raised past that, since nothing would be cut then.
  for (int i = 0; i < 1'500; ++i) {
    *body += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + R"(","about":")" +
             std::string(4000, 'x') + "\"}";
  }
  *body += "]}";
  ASSERT_GT(body->size(), kModelListBodyCap);
  const auto long_list = save(Json{{"baseUrl", listing.url("/v1")}, {"authMode", "keyless"}});
  ASSERT_EQ(long_list.status, 200) << long_list.body_text().substr(0, 300);
  EXPECT_EQ(json(long_list)["models"].size(), engine::kKeptCustomModels);
  const Json section = Json::parse(testing::read_file(state->services.settings_path))["customProvider"];
  EXPECT_EQ(section["models"][0]["id"], "m0");
  // The exact number depends on how many entries fit in the cap, so only its being more than what
  // was kept is checked.
  EXPECT_GT(section["modelsListed"].get<std::size_t>(), engine::kKeptCustomModels);
}

TEST_F(CustomEndpointRoutes, BaseUrlNormalisation) {
  // Trimmed, scheme in lower case, trailing slashes removed, port 8080 kept. Two lines down the
  // host is put in lower case and port 80 goes, being the default for http. Addresses that mean
  // the same thus compare equal.
  EXPECT_EQ(*app::normalize_base_url(" HTTP://127.0.0.1:8080/api/// "), "http://127.0.0.1:8080/api");
  EXPECT_EQ(*app::normalize_base_url("https://127.0.0.1"), "https://127.0.0.1");
  EXPECT_EQ(*app::normalize_base_url("http://LocalHost:80/v1"), "http://localhost/v1");
  // A bare "?" or "#" with nothing after it is refused as well. "localhost:8080" does parse, with
  // localhost as its scheme, and so fails the http(s) check.
  const std::pair<const char*, const char*> refused[] = {
      {"http://127.0.0.1:8080/api?", "the base URL must not carry a query or fragment"},
      {"http://127.0.0.1/#", "the base URL must not carry a query or fragment"},
      {"ftp://127.0.0.1", "the base URL must be http(s)"},
      {"localhost:8080", "the base URL must be http(s)"},
      {"http://user:pw@127.0.0.1", "the base URL must not carry credentials"},
  };
  for (const auto& [text, message] : refused) {
    auto r = app::normalize_base_url(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
  // Read by the URL library as host 127.0.0.1 with the path ".nip.io/v1": not a URL we can call.
  EXPECT_FALSE(app::normalize_base_url("http://127.0.0.1.nip.io/v1"));
  // A scheme must begin with a letter, so this text does not parse at all and gets another message
  // than "localhost:8080" above.
  auto unparsable = app::normalize_base_url("127.0.0.1:8080");
  ASSERT_FALSE(unparsable);
  EXPECT_THAT(unparsable.error().message, ::testing::StartsWith("invalid base URL: "));
}

TEST(CustomEndpointKeyInClear, PlainHttpToAnotherHostIsFlagged) {
  // Decided on the parsed host: a name that merely starts like a loopback address is a name.
  const std::pair<const char*, bool> cases[] = {
      {"http://192.168.1.5:8080/v1", true},   {"http://models.example", true},
      {"http://127.example.org/v1", true},    {"http://localhost.example.org", true},
      {"http://[::2]:8080", true},            {"http://128.0.0.1", true},
      {"http://127.0.0.1.nip.io", true},      {"http://localhost", false},
      {"https://models.example", false},      {"https://127.example.org", false},
      {"http://127.0.0.1:8080/v1", false},    {"http://127.200.3.4", false},
      {"http://localhost:11434", false},      {"http://LOCALHOST.:11434", false},
      {"http://[::1]:8080", false},           {"http://[::ffff:127.0.0.1]:8080", false},
      {"http://sub.localhost/", true},        {"http://127-0-0-1.example/", true},
      {"http://[::ffff:10.0.0.1]/", true},    {"http://LocalHost./", false},
  };
  for (const auto& [url, flagged] : cases) EXPECT_EQ(app::sends_key_in_clear(url), flagged) << url;
}

TEST_F(CustomEndpointRoutes, KeychainFailuresAreReportedNotShownAsNoKey) {
  // A key must be stored first, so that the GET has something to read. When that read fails, the
  // view cannot know whether a key exists and answers 500; keyPresent false would invite the user
  // to enter the key again.
  ASSERT_EQ(save(Json{{"baseUrl", models.url("/v1")}, {"authMode", "apiKey"}, {"key", kKey}}).status, 200);
  keyring->fail_reads_of = "";
  const auto r = call("GET");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body_text(), HasSubstr("the system keychain is unavailable"));
}

TEST_F(CustomEndpointRoutes, PatchAndDelete) {
  const auto none = call("PATCH", Json{{"overrides", Json::object()}});
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(json(none)["code"], "not_configured");
  ASSERT_EQ(save(Json{{"baseUrl", models.url("/v1")}, {"authMode", "keyless"}, {"manualModels", {"typed"}}}).status, 200);
  EXPECT_EQ(json(call("PATCH", Json::object()))["error"], "overrides must be an object (replace-whole)");
  // Overrides are kept only for known ids: "typed" is a manual one and "m1" a listed one, while
  // "zzz" is neither and is dropped. An empty override for a known id stays.
  const auto patched = call("PATCH", Json{{"overrides", {{"zzz", Json::object()}, {"typed", {{"context", 8}}}, {"m1", Json::object()}}}});
  ASSERT_EQ(patched.status, 200);
  EXPECT_EQ(json(patched)["overrides"], Json::parse(R"({"typed":{"context":8},"m1":{}})"));
  // A patch needs no If-Match and returns no tag, so a client has to GET again before its next
  // save.
  EXPECT_FALSE(patched.headers.get("ETag"));
  // Deleting twice gives the same answer: nothing left to delete is not an error.
  for (int i = 0; i < 2; ++i) {
    const auto deleted = call("DELETE");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body_text(), R"({"ok":true})");
  }
  EXPECT_EQ(json(call("GET"))["baseUrl"], "");
  // The binding record is not removed by a delete but rewritten for an empty address without a
  // key.
  const Json binding = Json::parse(Json::parse(testing::read_file(dir / "auth.json"))["CORVANEL_CUSTOM_BINDING"].get<std::string>());
  EXPECT_EQ(binding["baseUrl"], "");
  EXPECT_EQ(binding["authMode"], "keyless");
}

}  // namespace
}  // namespace corvanel::api
