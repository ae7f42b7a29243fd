// Uploads over a real connection hold no thread of the pools while they wait: neither while
// their bodies trickle in nor while a second upload of the same chat waits for its lock. With a
// single blocking thread, the other file routes keep answering meanwhile.
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "net/server.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/launch_token.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanel::testing::kLaunch;

// One request on a socket of its own, its body written in as many goes as the test likes.
class RawRequest {
 public:
  RawRequest(std::uint16_t port, const std::string& method, const std::string& target, const std::string& content_type,
             const std::string& body)
      : body_(body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{30, 0};  // a lost answer fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nAuthorization: Bearer " + kLaunch + "\r\n";
    if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
    write(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  }
  // An upload to the chat, its body not sent yet.
  static std::unique_ptr<RawRequest> upload(std::uint16_t port, const std::string& chat, const std::string& body) {
    return std::make_unique<RawRequest>(port, "POST", "/api/chats/" + chat + "/attachments",
                                        "multipart/form-data; boundary=b0undary", body);
  }
  ~RawRequest() { ::close(fd_); }
  RawRequest(const RawRequest&) = delete;
  RawRequest& operator=(const RawRequest&) = delete;

  // Sends the next `bytes` of the body (all the rest when npos).
  void send_body(std::size_t bytes = std::string::npos) {
    const std::string part = body_.substr(sent_, bytes);
    write(part);
    sent_ += part.size();
  }
  // The answer's status and body ("" when none came).
  std::pair<int, std::string> answer() {
    std::string got;
    char block[4096];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
        const std::size_t at = got.find("content-length: ");
        const std::size_t at_upper = got.find("Content-Length: ");
        const std::size_t field = at != std::string::npos ? at : at_upper;
        // No length: no body (a 204).
        length = field == std::string::npos || field > head_end ? 0 : std::stoul(got.substr(field + 16));
      }
      if (head_end != std::string::npos && got.size() >= head_end + 4 + length) break;
      const ssize_t n = ::recv(fd_, block, sizeof block, 0);
      if (n <= 0) return {0, ""};
      got.append(block, static_cast<std::size_t>(n));
    }
    return {std::stoi(got.substr(9, 3)), got.substr(head_end + 4, length)};
  }
  bool connected() const { return connected_; }

 private:
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string body_;
  std::size_t sent_ = 0;
};

// A form of one file part.
std::string one_file_form(const std::string& name, const std::string& content) {
  return "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\n" + content +
         "\r\n--b0undary--\r\n";
}

class UploadThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_app_state(core_config(dir.path()), kLaunch);
    for (const char* id : {"a", "b"}) {
      auto record = testing::session_with({});
      record.id = id;
      record.title = id;
      record.created_at = "2026-01-01T00:00:00.000Z";
      ASSERT_TRUE(state->services.chats->save_session(record));
    }
    auto started = net::start_server(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0}, build_router(state));
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
  }
  void TearDown() override {
    if (server) server->shutdown_blocking(5s);
  }
  std::uint16_t port() const { return server->local.port(); }

  // Waits until the chat's upload has begun its file in staging: its step holds the lock and
  // waits for the rest of the body. False when that does not happen within a generous bound.
  bool wait_for_staged(const std::string& chat, const std::string& name) {
    const fs::path staging = dir.path() / "attachments" / ".staging";
    for (int i = 0; i < 30'000; ++i) {
      std::error_code code;
      for (fs::recursive_directory_iterator it(staging, code), end; !code && it != end; it.increment(code)) {
        const fs::path relative = fs::relative(it->path(), staging);
        if (relative.begin()->native().starts_with(chat + "-stg_") && it->path().filename() == name) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Gives the chat unsent attachments "<id>.txt" with their copies.
  void seed_attachments(const std::string& chat, const std::vector<std::string>& ids) {
    auto loaded = state->services.chats->load_session(chat);
    ASSERT_TRUE(loaded && *loaded);
    auto record = std::move(**loaded);
    for (const std::string& id : ids) {
      store::attachments::AttachmentRecord attachment;
      attachment.id = id;
      attachment.name = id + ".txt";
      attachment.path = id + "/" + attachment.name;
      attachment.size = 1;
      attachment.created_at = "2026-01-01T00:00:00.000Z";
      testing::write_file(dir.path() / "attachments" / chat / attachment.path, "x");
      record.attachments.items.push_back(std::move(attachment));
    }
    ASSERT_TRUE(state->services.chats->save_session(record));
  }
  std::set<std::string> attachment_names(const std::string& chat) {
    std::set<std::string> names;
    auto loaded = state->services.chats->load_session(chat);
    EXPECT_TRUE(loaded && *loaded);
    if (loaded && *loaded) {
      for (const auto& attachment : (**loaded).attachments.items) names.insert(attachment.name);
    }
    return names;
  }
  // Waits a while for requests sent just now to reach the chat's attach lock and queue behind
  // its holder; nothing tells from outside when they have.
  static void let_them_queue() { std::this_thread::sleep_for(500ms); }

  base::Runtime runtime{2, 1};  // one blocking thread (and one long-work thread)
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  std::optional<net::RunningServer> server;
};

TEST_F(UploadThreads, TrickledUploadsAndOneWaitingForItsLockLeaveTheFileRoutesAnswering) {
  // Bodies bigger than a read block, so that each file has begun before the pause.
  const std::string first_form = one_file_form("first.bin", std::string(200'000, 'a'));
  const std::string other_form = one_file_form("other.bin", std::string(200'000, 'b'));
  auto first = RawRequest::upload(port(), "a", first_form);
  ASSERT_TRUE(first->connected());
  first->send_body(150'000);
  ASSERT_TRUE(wait_for_staged("a", "first.bin"));

  // The same chat's second upload is sent whole; it waits for the first one's lock.
  auto second = RawRequest::upload(port(), "a", one_file_form("second.txt", "2"));
  second->send_body();
  auto other = RawRequest::upload(port(), "b", other_form);
  other->send_body(150'000);
  ASSERT_TRUE(wait_for_staged("b", "other.bin"));

  // Two uploads paused mid-body and one waiting: the sessions' list still reads its files.
  testing::LoopbackHttp client(port());
  const auto listed = client.send("GET", "/api/chats", {{"Authorization", "Bearer " + kLaunch}});
  EXPECT_EQ(listed.status, 200) << listed.body;

  first->send_body();
  other->send_body();
  EXPECT_EQ(first->answer().first, 200);
  EXPECT_EQ(other->answer().first, 200);
  EXPECT_EQ(second->answer().first, 200);
  auto chat = state->services.chats->load_session("a");
  ASSERT_TRUE(chat && *chat);
  const auto& items = (**chat).attachments.items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "first.bin");  // the second upload waited for the first
  EXPECT_EQ(items[1].name, "second.txt");
}

TEST_F(UploadThreads, DeletionsAndAttachByPathWaitingBehindAnUploadLeaveTheBlockingPoolFree) {
  seed_attachments("a", {"att_x", "att_y"});
  const fs::path local = dir.path() / "local.txt";
  testing::write_file(local, "local");
  auto upload = RawRequest::upload(port(), "a", one_file_form("first.bin", std::string(200'000, 'a')));
  ASSERT_TRUE(upload->connected());
  upload->send_body(150'000);
  ASSERT_TRUE(wait_for_staged("a", "first.bin"));

  // Three steps wait for the lock the upload holds, more than the pool has threads.
  std::vector<std::unique_ptr<RawRequest>> deletes;
  for (const char* id : {"att_x", "att_y"}) {
    deletes.push_back(std::make_unique<RawRequest>(port(), "DELETE", std::string("/api/chats/a/attachments/") + id, "", ""));
  }
  Json paths = Json::object();
  paths["paths"] = Json::array({local.string()});
  RawRequest by_path(port(), "POST", "/api/chats/a/attachments/from-paths", "application/json", paths.dump());
  by_path.send_body();
  let_them_queue();

  testing::LoopbackHttp client(port());
  const auto listed = client.send("GET", "/api/chats", {{"Authorization", "Bearer " + kLaunch}});
  EXPECT_EQ(listed.status, 200) << listed.body;
  const auto created = client.send("POST", "/api/chats",
                                   {{"Authorization", "Bearer " + kLaunch}, {"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(created.status, 200) << created.body;

  upload->send_body();
  EXPECT_EQ(upload->answer().first, 200);
  for (auto& deletion : deletes) EXPECT_EQ(deletion->answer().first, 204);
  EXPECT_EQ(by_path.answer().first, 200);
  EXPECT_EQ(attachment_names("a"), (std::set<std::string>{"first.bin", "local.txt"}));
}

TEST_F(UploadThreads, ASessionDeletionWaitingBehindAnUploadLeavesTheBlockingPoolFree) {
  auto upload = RawRequest::upload(port(), "a", one_file_form("first.bin", std::string(200'000, 'a')));
  ASSERT_TRUE(upload->connected());
  upload->send_body(150'000);
  ASSERT_TRUE(wait_for_staged("a", "first.bin"));
  RawRequest deletion(port(), "DELETE", "/api/chats/a?mode=preserve-graph", "", "");
  let_them_queue();

  testing::LoopbackHttp client(port());
  const auto listed = client.send("GET", "/api/chats", {{"Authorization", "Bearer " + kLaunch}});
  EXPECT_EQ(listed.status, 200) << listed.body;

  upload->send_body();
  EXPECT_EQ(upload->answer().first, 200);  // stored before the deletion took the lock
  EXPECT_EQ(deletion.answer().first, 200);
  EXPECT_FALSE(state->services.chats->session_exists("a"));
  EXPECT_FALSE(fs::exists(dir.path() / "attachments" / "a"));
}

}  // namespace
}  // namespace corvanel::api
