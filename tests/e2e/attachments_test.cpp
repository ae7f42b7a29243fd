// End-to-end: attachments over the real server with a paired device's token: an upload of
// files and a folder read back byte for byte with their headers, a refused attach by path,
// deletion, the bookmark list, and Chromium opening active content under the sandbox.
#include "e2e/chat_fixture.h"
#include "support/node_peer.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvanel::e2e {
namespace {

constexpr std::string_view kBoundary = "e2eB0undary";

struct Part {
  std::string name;
  std::string filename;
  std::string content;
  std::string type;
};

std::string form(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& part : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + part.name +
            "\"; filename=\"" + part.filename + "\"\r\n";
    if (!part.type.empty()) body += "Content-Type: " + part.type + "\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

class ServedAttachments : public ServedChat {
 protected:
  Json upload(const std::vector<Part>& parts) {
    HttpRequest request{"POST", attachments(), {}, form(parts)};
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
    auto made = http_request(server->port(), request, std::chrono::seconds(20));
    EXPECT_TRUE(made && made->status == 200) << (made ? made->body : "no answer");
    return made ? Json::parse(made->body) : Json();
  }
  std::string attachments() const { return "/api/chats/" + chat_id + "/attachments"; }
  static const Json& of_kind(const Json& attachments, std::string_view kind) {
    for (const Json& a : attachments) {
      if (a["kind"] == kind) return a;
    }
    return attachments[0];
  }
};

TEST_F(ServedAttachments, UploadReadDeleteAndTheRemoteRefusal) {
  const std::string binary("\x89PNG\r\n\x1a\n\0\xff\xfe pixels", 19);
  const Json made = upload({{"file", "pixel.png", binary, "image/png"},
                            {"folderFile", "lab/notes.md", "# Lab\n", ""},
                            {"folderFile", "lab/data/run1.csv", "t,v\n0,1\n", ""}});
  ASSERT_EQ(made["attachments"].size(), 2u);
  const std::string file = of_kind(made["attachments"], "file")["id"];
  const std::string folder = of_kind(made["attachments"], "folder")["id"];

  auto got = call("GET", attachments() + "/" + file);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, binary);
  EXPECT_EQ(got.header("content-type"), "image/png");
  EXPECT_EQ(got.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(got.header("content-disposition"), "inline; filename=\"pixel.png\"; filename*=UTF-8''pixel.png");
  EXPECT_FALSE(got.header("content-security-policy"));

  auto tree = call("GET", attachments() + "/" + folder);
  EXPECT_EQ(tree.body, R"({"tree":[{"path":"data/run1.csv","size":8,"mime":"text/csv"},{"path":"notes.md","size":6,"mime":"text/markdown"}]})");
  EXPECT_EQ(call("GET", attachments() + "/" + folder + "?path=data%2Frun1.csv").body, "t,v\n0,1\n");

  // The device is remote: it uploads, it never names the server's own files.
  auto by_path = call("POST", attachments() + "/from-paths", Json{{"paths", {"/etc/hostname"}}});
  EXPECT_EQ(by_path.status, 403);
  EXPECT_EQ(by_path.body,
            R"({"error":"this server is remote: attach files by uploading them, not by path","code":"remote_paths_unsupported"})");

  EXPECT_EQ(call("DELETE", attachments() + "/" + folder).status, 204);
  EXPECT_EQ(call("GET", attachments() + "/" + folder).status, 404);
  EXPECT_EQ(stored_session()["attachments"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/bookmarks").body, R"({"bookmarks":[]})");
}

TEST_F(ServedAttachments, AStartWithTheChatsFolderAwayOrUnmountedKeepsEveryCopy) {
  const Json made = upload({{"file", "notes.txt", "kept", "text/plain"}});
  ASSERT_EQ(made["attachments"].size(), 1u);
  const std::string id = made["attachments"][0]["id"];
  const std::filesystem::path chats = data / "chats";
  const std::filesystem::path away = dir.path() / "chats-elsewhere";
  // Each start of a crashed server finds the chats folder as a restore, a sync or a disk not
  // mounted yet leaves it; the start after, with the folder back, still serves the copy.
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a link to a disk not mounted" : "moved away");
    server->child().signal(SIGKILL);
    server->child().wait_exit(kExitLimit);
    std::filesystem::rename(chats, away);
    if (linked) std::filesystem::create_directory_symlink(dir.path() / "not-mounted" / "chats", chats);
    server.emplace(data, server_program, std::vector<std::string>{}, server_env);
    ASSERT_TRUE(server->ready()) << server->child().stderr_text();
    // Answered only once the start's tidy is done: the banner comes before it.
    EXPECT_EQ(call("GET", "/api/chats").status, 200);
    server->child().signal(SIGKILL);
    server->child().wait_exit(kExitLimit);
    std::filesystem::remove(chats);
    std::filesystem::rename(away, chats);
    server.emplace(data, server_program, std::vector<std::string>{}, server_env);
    ASSERT_TRUE(server->ready()) << server->child().stderr_text();
    auto got = call("GET", attachments() + "/" + id);
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, "kept");
  }
}

TEST_F(ServedAttachments, ChromiumRunsNoScriptOfAnAttachment) {
  if (!testing::node_peers_installed() || !std::filesystem::exists("/usr/bin/chromium")) {
    CORVANEL_SKIP_UNLESS_CI("the npm peers or Chromium are not installed");
  }
  const std::string script = "<script>document.title = 'script ran'</script>";
  const Json made = upload({{"file", "page.html", "<html><head><title>kept</title></head><body>" + script + "</body></html>", ""},
                            {"file", "drawing.svg",
                             "<svg xmlns='http://www.w3.org/2000/svg'><title>kept</title><script>document.title = 'script ran'"
                             "</script><rect width='5' height='5'/></svg>",
                             "image/svg+xml"},
                            {"file", "declared.page", "<html><head><title>kept</title></head>" + script + "</html>", "Text/HTML"}});
  ASSERT_EQ(made["attachments"].size(), 3u);
  Json paths = Json::array();
  for (const Json& a : made["attachments"]) paths.push_back(attachments() + "/" + a["id"].get<std::string>());
  std::string failure;
  auto result = testing::run_node_peer("sandbox_peer.mjs",
                                       Json{{"chromium", "/usr/bin/chromium"},
                                            {"base", "http://127.0.0.1:" + std::to_string(server->port())},
                                            {"token", token},
                                            {"paths", paths}},
                                       &failure);
  ASSERT_TRUE(result) << failure;
  ASSERT_EQ((*result)["error"], nullptr) << result->dump();
  ASSERT_EQ((*result)["pages"].size(), 3u);
  for (const Json& page : (*result)["pages"]) {
    EXPECT_EQ(page["status"], 200) << page.dump();
    EXPECT_NE(page["title"], "script ran") << page.dump();
    EXPECT_EQ(page["csp"], "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:") << page.dump();
  }
}

}  // namespace
}  // namespace corvanel::e2e
