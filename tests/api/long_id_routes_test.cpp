// Every route that takes an id, given ids too long to name a file: each is a client's fault
// (404 or 400), never a server failure.
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "store/job_store.h"
#include "store/paths.h"
#include "store/session/store.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

namespace corvanel::api {
namespace {

using corvanel::testing::kLaunch;
using corvanel::testing::launch_request;

struct IdRoute {
  std::string method;
  std::string target;  // "@" stands for the id
  std::string body;    // "@" stands for the id; empty: no body
  int also = 0;        // a status this route may answer besides 404 and 400
  std::string type = "application/json";  // the body's content type
};

// A one-file upload form, for the upload route's rows.
constexpr std::string_view kFormType = "multipart/form-data; boundary=b0undary";
constexpr std::string_view kForm =
    "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nx\r\n--b0undary--\r\n";

class LongIdRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_app_state(core_config(dir.path()), kLaunch);
    app = build_router(state);
    auto record = testing::session_with({});
    record.id = "c1";
    record.title = "T";
    record.created_at = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(state->services.chats->save_session(record));
    // The stores' folders exist, as they do once the learner has used them: a missing folder
    // answers before a name's length is ever looked at.
    store::JobRecord job;
    job.id = "job_1";
    job.kind = "research";
    job.chat_id = "c1";
    job.tool_call_id = "call";
    ASSERT_TRUE(state->services.jobs->save_job(job));
    std::filesystem::create_directories(store::cram_dir(dir.path()));
    std::filesystem::create_directories(dir / "attachments" / "c1");
  }

  net::Response call(const IdRoute& route, const std::string& id) {
    auto fill = [&id](std::string text) {
      for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + id.size()))
        text.replace(at, 1, id);
      return text;
    };
    auto request = launch_request(route.method, fill(route.target), fill(route.body),
                                  route.body.empty() ? std::nullopt : std::optional<std::string>(route.type));
    return runtime.block_on(app(request));
  }

  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

TEST_F(LongIdRoutes, IdsTooLongToNameAFileAreNotFoundOrRefused) {
  const std::vector<IdRoute> routes = {
      {"GET", "/api/chats/@", ""},
      {"PUT", "/api/chats/@", R"({"title":"x"})"},
      {"DELETE", "/api/chats/@", ""},
      {"PUT", "/api/chats/@/settings", R"({"sessionKey":null})"},
      {"PUT", "/api/chats/@/subject", R"({"discipline":"Biology"})"},
      {"POST", "/api/chats/@/annotations", R"({"messageIndex":0,"text":"a","note":"b"})"},
      {"PATCH", "/api/chats/@/annotations/ann_1", R"({"note":"b"})"},
      {"DELETE", "/api/chats/@/annotations/ann_1", ""},
      {"PATCH", "/api/chats/c1/annotations/@", R"({"note":"b"})"},
      {"DELETE", "/api/chats/c1/annotations/@", ""},
      {"POST", "/api/chats/@/attachments", std::string(kForm), 0, std::string(kFormType)},
      {"POST", "/api/chats/@/attachments/from-paths", R"({"paths":["/tmp/a.txt"]})"},
      {"DELETE", "/api/chats/@/attachments/att_1", ""},
      {"DELETE", "/api/chats/c1/attachments/@", ""},
      {"GET", "/api/chats/@/markdown", ""},
      {"GET", "/api/chats/@/latex", ""},
      {"POST", "/api/chats/@/steer", R"({"text":"x"})"},
      {"POST", "/api/chats/@/dismiss", R"({})"},
      {"POST", "/api/chats/@/artifact-ui", R"({"open":true})"},
      {"GET", "/api/chats/@/stream", ""},
      {"POST", "/api/chat", R"({"chatId":"@","message":"hi"})"},
      {"GET", "/api/jobs?chatId=@", "", 200},  // a session without jobs lists none
      {"POST", "/api/activity/abort", R"({"kind":"job","id":"@"})"},
      {"POST", "/api/activity/abort", R"({"kind":"turn","id":"@"})", 409},  // "no turn is running"
      // An extraction abort that finds nothing to stop is no error.
      {"POST", "/api/activity/abort", R"({"kind":"extraction","id":"@"})", 200},
      {"DELETE", "/api/graph/nodes/@", ""},
      {"DELETE", "/api/review/exams/@", ""},
      {"GET", "/api/review/cram/@", ""},
      {"DELETE", "/api/review/cram/@", ""},
      {"POST", "/api/review/cram/@/drill", R"({"itemIndex":0,"answer":"x"})"},
      {"PUT", "/api/keys/@", R"({"key":"k"})"},
      {"DELETE", "/api/keys/@", ""},
      {"DELETE", "/api/remote/devices/@", ""},
  };
  for (const std::size_t length : {251u, 300u, 5000u}) {
    const std::string id(length, 'a');
    for (const IdRoute& route : routes) {
      const net::Response answer = call(route, id);
      EXPECT_TRUE(answer.status == 404 || answer.status == 400 || (route.also != 0 && answer.status == route.also))
          << route.method << " " << route.target << " with a " << length << "-character id answered "
          << answer.status << " " << answer.body_text().substr(0, 200);
    }
  }
}

// The attach routes read the session first: an id that names no file names no session, as it
// does on the chat's own routes.
TEST_F(LongIdRoutes, TheAttachRoutesTakeIdsThatNameNoFileForUnknownSessions) {
  const std::vector<IdRoute> routes = {
      {"POST", "/api/chats/@/attachments", std::string(kForm), 0, std::string(kFormType)},
      {"POST", "/api/chats/@/attachments/from-paths", R"({"paths":["/tmp/a.txt"]})"},
  };
  // As the path carries them: "..", a slash and a NUL reach the route decoded.
  const std::string ids[] = {std::string(251, 'a'), std::string(300, 'a'), std::string(5000, 'a'), "%2E%2E", "x%2Fy",
                             "a%00b"};
  for (const std::string& id : ids) {
    for (const IdRoute& route : routes) {
      const net::Response answer = call(route, id);
      EXPECT_EQ(answer.status, 404) << route.target << " with " << id.substr(0, 20);
      EXPECT_EQ(answer.body_text(), R"({"error":"unknown session","code":"not_found"})")
          << route.target << " with " << id.substr(0, 20);
    }
  }
}

}  // namespace
}  // namespace corvanel::api
