/*
 * Checks how failures become HTTP answers: a status and a small JSON body with "error" first and
 * "code" after it where there is one. Bodies are mostly compared as exact text, so member order
 * and escaping count as part of the contract. The conversions from store errors and refusals are
 * tried on built values, while the session lookup runs a real ChatStore over files written to a
 * temporary folder. Throughout, the reason for a failure may reach the client but the server's
 * file path may not.
 */
#include "api/error.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvanel::api {
namespace {

TEST(ApiError, BuildersGiveErrorThenOptionalCode) {
  struct Case {
    ApiError error;
    std::uint16_t status;
    std::string body;
  };
  // Messages come both as literals and as std::string. In the last case the quotes, backslash, tab
  // and line break are escaped in the body, while üñí stays as plain UTF-8; the expected side is a
  // raw string, so its \t is two characters.
  const std::vector<Case> cases = {
      {api_error(ApiStatus::not_found, "not_found", "unknown session"), 404,
       R"({"error":"unknown session","code":"not_found"})"},
      {api_error(ApiStatus::conflict, "turn_in_flight", std::string("a turn is already running for this session")),
       409, R"({"error":"a turn is already running for this session","code":"turn_in_flight"})"},
      {api_error_plain(ApiStatus::bad_request, "chatId is required"), 400, R"({"error":"chatId is required"})"},
      {api_error_plain(ApiStatus::bad_gateway, std::string("the release feed answered 503")), 502,
       R"({"error":"the release feed answered 503"})"},
      {api_error_plain(ApiStatus::bad_request, "say \"hi\" \\ tab\there\nüñí"), 400,
       R"({"error":"say \"hi\" \\ tab\there\nüñí"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.status_code(), c.status);
    EXPECT_EQ(c.error.body_text(), c.body);
  }
  // 46 bytes is the compact form, with no space after a colon or comma. The plain builder leaves
  // "code" out entirely instead of setting it to null.
  EXPECT_EQ(api_error(ApiStatus::not_found, "not_found", "unknown session").body_text().size(), 46u);
  EXPECT_EQ(api_error_plain(ApiStatus::gone, "x").body.size(), 1u);
}

TEST(ApiError, StoreFailuresNameWhatFailedWithoutTheServerPath) {
  // The error carries the path /data/chats/c1.json, and the body must show only the context, the
  // kind "I/O error" and the reason.
  const auto io = store::StoreError::io("/data/chats/c1.json", std::make_error_code(std::errc::permission_denied),
                                        "Permission denied");
  const ApiError not_saved = to_api_error("your input could not be saved", io);
  EXPECT_EQ(not_saved.status_code(), 500);
  EXPECT_EQ(not_saved.body_text(), R"({"error":"your input could not be saved: I/O error: Permission denied"})");
  EXPECT_EQ(to_api_error("the session could not be deleted", io).body_text(),
            R"({"error":"the session could not be deleted: I/O error: Permission denied"})");
  // An empty context adds no leading ": ", so the message begins with the store's own words.
  EXPECT_EQ(to_api_error("", store::StoreError::corrupt("/data/settings.json", "trailing data")).body_text(),
            R"({"error":"the stored file is corrupt: trailing data"})");
  // The reason is the system's own text for the error code.
  const ApiError mint = attachment_id_mint_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  EXPECT_EQ(mint.status_code(), 500);
  EXPECT_EQ(mint.body_text(), R"({"error":"id mint failed: Resource temporarily unavailable"})");
}

TEST(ApiError, EveryRefusalKindHasItsStatusAndTheBodyKeepsItsOrder) {
  struct Case {
    app::Refusal refusal;
    std::uint16_t status;
    std::string body;
  };
  // Members put in extra come after error and code, so "jobIds" ends the body.
  app::Refusal jobs = app::refuse(app::RefusalKind::conflict, "jobs_running", "background jobs are running");
  jobs.extra["jobIds"] = Json::array({"job_1"});
  const std::vector<Case> cases = {
      {app::invalid_input("name must be a string"), 400, R"({"error":"name must be a string"})"},
      {app::refuse(app::RefusalKind::forbidden, "local_only", "local page only"), 403,
       R"({"error":"local page only","code":"local_only"})"},
      {app::refuse(app::RefusalKind::not_found, "not_found", "unknown session"), 404,
       R"({"error":"unknown session","code":"not_found"})"},
      {jobs, 409, R"({"error":"background jobs are running","code":"jobs_running","jobIds":["job_1"]})"},
      {app::refuse_plain(app::RefusalKind::gone, "the action expired"), 410, R"({"error":"the action expired"})"},
      {app::refuse(app::RefusalKind::too_many, "rate_limited", "slow down"), 429,
       R"({"error":"slow down","code":"rate_limited"})"},
      {app::store_failure("the session could not be read",
                          store::StoreError::io("/srv/data/chats/c.json", std::make_error_code(std::errc::io_error), "boom")),
       500, R"({"error":"the session could not be read: I/O error: boom"})"},
      // A store that names what was wrong with the request answers as the caller's fault.
      {app::store_failure("", store::StoreError::not_found("no device named \"x\"")), 404,
       R"({"error":"no device named \"x\""})"},
      {app::store_failure("", store::StoreError::already_exists("taken")), 409, R"({"error":"taken"})"},
      {app::store_failure("", store::StoreError::invalid_argument("a name is required")), 400,
       R"({"error":"a name is required"})"},
      {app::refuse_plain(app::RefusalKind::upstream_failure, "the endpoint probe failed"), 502,
       R"({"error":"the endpoint probe failed"})"},
      {app::refuse(app::RefusalKind::unavailable, "provider_key_missing", "add the key"), 503,
       R"({"error":"add the key","code":"provider_key_missing"})"},
  };
  for (const Case& c : cases) {
    // The message of a refusal with no code must give a body without that member, as with the
    // plain builder.
    const ApiError error = to_api_error(c.refusal);
    EXPECT_EQ(error.status_code(), c.status) << c.body;
    EXPECT_EQ(error.body_text(), c.body);
  }
}

TEST(ApiError, BodyTextNeverThrowsOnBrokenUtf8) {
  // The byte 0xFF cannot occur in UTF-8. It comes out as U+FFFD, the bytes EF BF BD, and the text
  // around it is kept, so an odd file name or system message cannot turn an error answer into an
  // exception.
  const ApiError e = api_error_plain(ApiStatus::internal_error, std::string("bad \xff byte"));
  EXPECT_EQ(e.body_text(), "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

// The store is opened on the folder itself and reads its "chats" subfolder, where write_chat puts
// the files. dir_ has to be declared before chats_, which is initialised from its path.
class SessionLookup : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is flushed and closed before the function returns and a
  // lookup sees it whole.
  void write_chat(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(dir_ / "chats");
    std::ofstream(dir_ / "chats" / name) << content;
  }
  testing::TempDir dir_;
  store::session::ChatStore chats_{dir_.path()};
};

TEST_F(SessionLookup, FindsAStoredSession) {
  write_chat("chat_1.json", R"({"id": "chat_1", "title": "Cells", "version": 1})");
  auto record = load_session_or_404(chats_, "chat_1");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->title, "Cells");
}

TEST_F(SessionLookup, MissingNewerAndUnnameableSessionsAreUnknown) {
  // Version 1 is read in the test above; a record of version 2 is treated as unknown, not as
  // damaged. "../chats/newer" would lead to this very file if an id were used as a path, so the
  // file also serves that case.
  write_chat("newer.json", R"({"id": "newer", "version": 2})");
  // An id too long for a file name cannot name a stored session either.
  for (const std::string& id : {std::string("absent"), std::string("newer"), std::string(), std::string("a.b"),
                               std::string("../chats/newer"), std::string("a/b"), std::string("ümlaut"),
                               std::string(300, 'a')}) {
    auto record = load_session_or_404(chats_, id);
    ASSERT_FALSE(record.has_value()) << id;
    EXPECT_EQ(record.error().status_code(), 404) << id;
    EXPECT_EQ(record.error().body_text(), R"({"error":"unknown session","code":"not_found"})") << id;
  }
  // The lookup must leave a record it does not understand exactly as it was, or its data would be
  // lost to the program that wrote it.
  std::ifstream in(dir_ / "chats" / "newer.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"id": "newer", "version": 2})");
}

TEST_F(SessionLookup, ReadFailuresAreServerErrorsWithoutPaths) {
  // Text that ends in the middle of an object gives the corrupt case. The directory named like a
  // chat file gives the I/O case without any change of permissions, which would not stop a test
  // run as root.
  write_chat("broken.json", "{\"id\": ");
  std::filesystem::create_directories(dir_ / "chats" / "folder.json");
  struct Case {
    std::string id;
    std::string prefix;
  };
  for (const Case& c : {Case{"broken", "the session could not be read: the stored file is corrupt: "},
                        Case{"folder", "the session could not be read: I/O error: Is a directory"}}) {
    auto record = load_session_or_404(chats_, c.id);
    ASSERT_FALSE(record.has_value()) << c.id;
    EXPECT_EQ(record.error().status_code(), 500);
    // Unlike an unknown session, a read failure has no code, so a client can tell the two apart by
    // more than the status.
    ASSERT_EQ(record.error().body.size(), 1u) << "no code";
    const std::string message = record.error().body["error"];
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
    EXPECT_EQ(message.find(dir_.path().string()), std::string::npos) << message;
    // The wording must fit a read: a message about saving would make the user fear for their
    // input.
    EXPECT_EQ(message.find("saved"), std::string::npos) << message;
  }
}

// Absent means an empty optional only. A held JSON null, text or array is left alone, so a caller
// that needs an object must still check the type of what it gets.
TEST(JsonObjectGetOrInit, FillsOnlyAnAbsentValue) {
  std::optional<Json> absent;
  EXPECT_EQ(json_object_get_or_init(absent), Json::object());
  EXPECT_EQ(absent, Json::object());

  for (const Json& held : {Json("text"), Json::array({1, 2}), Json{{"a", 1}}, Json(nullptr)}) {
    std::optional<Json> value = held;
    Json& same = json_object_get_or_init(value);
    // The result refers to the value inside the optional and is no copy, so changes made through
    // it stay in the optional.
    EXPECT_EQ(&same, &*value);
    EXPECT_EQ(value, held);
  }
}

}  // namespace
}  // namespace corvanel::api
