// The attachment upload, attach-by-paths and read routes and the bookmark list over the router:
// what each stores and answers, byte for byte, and what a refused request leaves behind.
#include "api/remote/auth.h"
#include "api/router.h"
#include "api/routes/annotations.h"
#include "api/routes/attachments.h"
#include "api/state.h"
#include "app/attachments/start_tidy.h"
#include "app/events.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "net/multipart.h"
#include "store/atomic.h"
#include "store/attachments/store.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/launch_token.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvanel::api {
namespace {

namespace fs = std::filesystem;
using namespace corvanel::testing;

// Used both in the body that form_body builds and in the Content-Type that upload sends. The two
// must agree or the reader finds no parts.
constexpr std::string_view kBoundary = "b0undary";

// One part of a multipart form. An absent filename or content_type leaves that piece of the part's
// head out altogether, which is not the same as sending it empty.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
  std::optional<std::string> content_type = std::nullopt;
};

// Builds the multipart body by hand. With closed set to false the final delimiter is left off,
// which is how a body that broke off on its way looks. Names go between the quotes unescaped, so a
// part's name or filename must not hold a quote.
std::string form_body(const std::vector<FormPart>& parts, bool closed = true) {
  std::string body;
  for (const FormPart& part : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\n";
    if (part.content_type) body += "Content-Type: " + *part.content_type + "\r\n";
    // The empty line ends the part's head. The CRLF after the content belongs to the next
    // delimiter, not to the content, so "bee" arrives as 3 bytes.
    body += "\r\n" + part.content + "\r\n";
  }
  if (closed) body += "--" + std::string(kBoundary) + "--\r\n";
  return body;
}

// The bytes a response sends: its byte body, or the whole of its open file.
std::string sent_bytes(const net::Response& response) {
  // A null pointer means the response has no open file, and its body is plain bytes.
  const auto* file = std::get_if<std::shared_ptr<net::OpenFile>>(&response.body);
  if (file == nullptr) return std::string(response.body_text());
  std::string bytes((*file)->size, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Reads at an explicit offset, so the descriptor's own position is neither used nor moved. One
    // call may return fewer bytes than asked for, hence the loop.
    const ssize_t n = ::pread((*file)->fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    // On an error or an early end the loop stops and the result is cut to what was read, so a
    // short file shows up as a mismatch rather than as trailing zeros.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// Drives the attachment routes over one saved chat. The helpers cover both sides of a request:
// call, upload, attach_paths and read give the answer, while stored and staging_empty show what is
// left on disk after it.
class AttachmentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_app_state(core_config(dir.path()), kLaunch);
    app = build_router(state);
    // The helpers address this chat as kChat, so it has to be saved before a test runs. A failure
    // here stops the test.
    ASSERT_TRUE(state->services.chats->save_session(session_with({user("m1", "what is entropy?")})));
  }

  // Goes through the whole router with the launch token. A type of nullopt passes no content type
  // on.
  net::Response call(std::string method, std::string target, std::string body = {},
                     std::optional<std::string> type = std::nullopt) {
    auto request = launch_request(std::move(method), std::move(target), std::move(body), std::move(type));
    return runtime.block_on(app(request));
  }
  // The chat and closed arguments are there for the refusals: an unknown chat, and a body without
  // its closing boundary.
  net::Response upload(const std::vector<FormPart>& parts, std::string chat = kChat, bool closed = true) {
    return call("POST", "/api/chats/" + chat + "/attachments", form_body(parts, closed),
                "multipart/form-data; boundary=" + std::string(kBoundary));
  }
  // The from-paths route called as the given caller (none: no authentication layer ran).
  net::Response attach_paths(const Json& body, std::optional<remote::Caller> caller, std::string chat = kChat) {
    net::Headers headers;
    headers.set("Content-Type", "application/json");
    auto request = net::Request::make("POST", "/api/chats/" + chat + "/attachments/from-paths", std::move(headers),
                                      body.dump());
    // The route's handler is called without the router, so the path parameter and the caller have
    // to be filled in by hand. Leaving the caller unset is a case of its own.
    request.params = {{"id", chat}};
    if (caller) request.caller = *caller;
    auto handler = attach_paths_route(state);
    return runtime.block_on(handler(request));
  }
  // The query is appended as it stands: it needs its leading "?" and must already be
  // percent-encoded.
  net::Response read(const std::string& attachment, std::string query = {}) {
    return call("GET", "/api/chats/" + kChat + "/attachments/" + attachment + query);
  }
  // Loads the chat from the store on each call, so a test sees what was saved and not what an
  // answer claimed.
  store::session::SessionRecord stored() {
    auto loaded = state->services.chats->load_session(kChat);
    EXPECT_TRUE(loaded && *loaded);
    return **loaded;
  }
  // A staging folder that was never created counts as empty.
  bool staging_empty() {
    const fs::path staging = dir.path() / "attachments" / ".staging";
    return !fs::exists(staging) || fs::is_empty(staging);
  }
  static Json json(const net::Response& r) { return Json::parse(r.body_text()); }

  // The runtime is declared before the state and the handler, and so outlives both.
  base::Runtime runtime{2};
  TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

TEST_F(AttachmentRoutes, AnUploadOfAFolderAndAFileReadsBackByteForByte) {
  // Subscribed before the upload, so that its event is waiting when receive is called further
  // down.
  auto events = state->services.events.subscribe();
  // The explicit length keeps the NUL in the middle, where a plain C string would end. 19 is 9
  // bytes up to the newline, the NUL, the 0xff byte, 7 for " binary" and the literal's own closing
  // NUL.
  const std::string pdf = std::string("%PDF-1.4\n\0\xff binary", 19);
  // The two folderFile parts share the first segment "notes" and become one folder. The part named
  // "other" is passed over without being reported as skipped, so four parts give two attachments.
  const auto made = upload({{"folderFile", "notes/a.md", "# A\n"},
                            {"folderFile", "notes/sub/b.md", "bee"},
                            {"other", "ignored.txt", "x"},
                            {"file", "c.pdf", pdf, "application/pdf"}});
  ASSERT_EQ(made.status, 200) << made.body_text();
  const Json answer = json(made);
  ASSERT_EQ(answer["attachments"].size(), 2u);
  EXPECT_EQ(answer["skipped"], Json::array());
  // The errors list belongs to the from-paths route; an upload's answer leaves the member out.
  EXPECT_FALSE(answer.contains("errors"));
  EXPECT_EQ(app::event_name(*runtime.block_on(events.receive())), "record-changed");
  EXPECT_EQ(stored().attachments.items.size(), 2u);
  EXPECT_TRUE(staging_empty());

  // Picks the two by kind, so the test does not depend on their order in the answer.
  const Json& file = answer["attachments"][0]["kind"] == "file" ? answer["attachments"][0] : answer["attachments"][1];
  const Json& folder = answer["attachments"][0]["kind"] == "folder" ? answer["attachments"][0] : answer["attachments"][1];
  const auto got = read(file["id"].get<std::string>());
  ASSERT_EQ(got.status, 200) << got.body_text();
  EXPECT_EQ(sent_bytes(got), pdf);
  EXPECT_EQ(got.headers.get("content-type"), "application/pdf");
  EXPECT_EQ(got.headers.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(got.headers.get("content-disposition"), "inline; filename=\"c.pdf\"; filename*=UTF-8''c.pdf");
  // A PDF counts as inert and goes out without the sandbox policy.
  EXPECT_FALSE(got.headers.get("content-security-policy"));

  const std::string folder_id = folder["id"];
  const auto tree = read(folder_id);
  // Paths in the tree are relative to the folder, so "notes/" is gone. The size 4 is "# A" with
  // its newline.
  EXPECT_EQ(tree.body_text(),
            R"({"tree":[{"path":"a.md","size":4,"mime":"text/markdown"},{"path":"sub/b.md","size":3,"mime":"text/markdown"}]})");
  const auto member = read(folder_id, "?path=sub%2Fb.md");
  EXPECT_EQ(sent_bytes(member), "bee");
  EXPECT_EQ(member.headers.get("content-disposition"), "inline; filename=\"b.md\"; filename*=UTF-8''b.md");
  // Empty and "." segments in the middle of a path are dropped, so this names the same member as
  // sub/b.md. A leading "./" is refused instead, as ReadRefusalsNameTheirCause shows.
  EXPECT_EQ(sent_bytes(read(folder_id, "?path=sub//./b.md")), "bee");

  // Removed again through the delete route, the copies go with the records.
  EXPECT_EQ(call("DELETE", "/api/chats/" + kChat + "/attachments/" + folder_id).status, 204);
  // With its record gone, the folder's id is as unknown as one that never existed.
  EXPECT_EQ(read(folder_id).body_text(), R"({"error":"no such attachment in this session","code":"unknown_attachment"})");
}

TEST_F(AttachmentRoutes, ReadRefusalsNameTheirCause) {
  ASSERT_EQ(upload({{"folderFile", "docs/a.txt", "a"}, {"folderFile", "docs/sub/b.txt", "b"}, {"file", "f.txt", "f"}}).status, 200);
  const auto items = stored().attachments.items;
  // The order of the stored items is not relied on here either.
  const std::string folder = items[0].kind == store::attachments::AttachmentKind::folder ? items[0].id : items[1].id;
  const std::string file = items[0].kind == store::attachments::AttachmentKind::file ? items[0].id : items[1].id;
  const std::string bad_path = R"({"error":"that path is not inside this attachment","code":"bad_path"})";
  const std::string no_file = R"({"error":"no such file","code":"not_found"})";
  struct Case {
    std::string attachment;
    std::string query;
    int status;
    std::string body;
  };
  // A path refused for its form gets 400: empty, climbing with "..", absolute, with a backslash
  // (%5C) or with a leading "./". So does any path on a single file, even the file's own kind of
  // name. A well-formed path that names a folder or nothing gets 404.
  for (const Case& c : std::vector<Case>{
           {folder, "?path=", 400, bad_path},
           {folder, "?path=..%2Fx", 400, bad_path},
           {folder, "?path=%2Fetc%2Fpasswd", 400, bad_path},
           {folder, "?path=a%5Cb", 400, bad_path},
           {folder, "?path=.%2Fa.txt", 400, bad_path},
           {file, "?path=a.txt", 400, bad_path},
           {folder, "?path=sub", 404, no_file},
           {folder, "?path=nope.txt", 404, no_file},
           {"att_unknown", "", 404, R"({"error":"no such attachment in this session","code":"unknown_attachment"})"},
       }) {
    const auto got = read(c.attachment, c.query);
    EXPECT_EQ(got.status, c.status) << c.query;
    EXPECT_EQ(got.body_text(), c.body) << c.query;
  }
  // The attachment exists, but the chat in the path does not, and the chat is what the answer is
  // about.
  EXPECT_EQ(call("GET", "/api/chats/nope/attachments/" + file).body_text(), R"({"error":"unknown session","code":"not_found"})");

  // A link inside the copy that leads out of it is refused as outside.
  const fs::path copy = dir.path() / "attachments" / kChat / folder / "docs";
  // The link leads to the chats folder, where the requested file does exist. The refusal therefore
  // comes from where the path ends up, not from a missing target.
  fs::create_symlink(dir.path() / "chats", copy / "out");
  EXPECT_EQ(read(folder, "?path=out%2F" + kChat + ".json").body_text(), bad_path);
}

// Puts links in the place of a stored file, a subfolder, the storage folder and a member, and
// reads through each of them.
TEST_F(AttachmentRoutes, ALinkPlantedInTheStoreIsNotFollowed) {
  ASSERT_EQ(upload({{"folderFile", "docs/a.txt", "a"}, {"folderFile", "docs/sub/b.txt", "b"}, {"file", "f.txt", "f"}}).status, 200);
  const auto items = stored().attachments.items;
  const auto& folder = items[0].kind == store::attachments::AttachmentKind::folder ? items[0] : items[1];
  const auto& file = items[0].kind == store::attachments::AttachmentKind::file ? items[0] : items[1];
  const fs::path session = dir.path() / "attachments" / kChat;
  const fs::path outside = dir.path() / "outside";
  // The outside files carry the names of the stored ones, so a followed link would answer 200 with
  // "outside" instead of failing for want of a file.
  fs::create_directories(outside / "sub");
  std::ofstream(outside / "f.txt") << "outside";
  std::ofstream(outside / "sub" / "b.txt") << "outside";
  const std::string no_file = R"({"error":"no such file","code":"not_found"})";

  // The stored copy of a file replaced by a link to a file elsewhere.
  fs::remove(session / file.path);
  // A record's path is relative to the chat's folder under attachments and begins with the storage
  // folder's name.
  fs::create_symlink(outside / "f.txt", session / file.path);
  EXPECT_EQ(read(file.id).status, 404);
  EXPECT_EQ(read(file.id).body_text(), no_file);
  // A folder of a folder copy replaced by a link that leads out of it, and the whole storage
  // folder replaced by a link.
  fs::remove_all(session / folder.path / "sub");
  // Here the link is a folder on the way to the member and leads out of the copy, which is
  // answered as a bad path (400). A link standing in for the stored file itself is a missing file
  // (404).
  fs::create_symlink(outside / "sub", session / folder.path / "sub");
  EXPECT_EQ(read(folder.id, "?path=sub%2Fb.txt").body_text(),
            R"({"error":"that path is not inside this attachment","code":"bad_path"})");
  // The storage folder is the first segment of the record's path: "s/docs" gives "s".
  const fs::path storage = session / folder.path.substr(0, folder.path.find('/'));
  fs::rename(storage, dir.path() / "moved");
  // The real content can still be reached through this link, so a 404 shows that the link itself
  // was turned down.
  fs::create_symlink(dir.path() / "moved", storage);
  EXPECT_EQ(read(folder.id, "?path=a.txt").body_text(), no_file);
  // A link that stays inside its copy is not followed either.
  fs::remove(storage);
  // The remove before this took away only the link, not the folder it points to, so the real
  // folder can go back to its place.
  fs::rename(dir.path() / "moved", storage);
  fs::create_symlink(session / folder.path / "a.txt", session / folder.path / "again.txt");
  EXPECT_EQ(read(folder.id, "?path=again.txt").body_text(), no_file);
  // The real member still reads, so the 404 above is due to the link and not to damage from the
  // moves.
  EXPECT_EQ(sent_bytes(read(folder.id, "?path=a.txt")), "a");
}

TEST_F(AttachmentRoutes, ASandboxGuardsEveryTypeButTheInertOnesWhateverItsSpelling) {
  // The sandbox is the default, and only types known to be inert escape it. Letter case, leading
  // spaces and parameters make no difference, and an empty type or "image/" without a subtype is
  // guarded as well.
  for (std::string type : {"text/html", "Text/HTML", " text/html", "TEXT/HTML; charset=utf-8", "image/svg+xml",
                           "IMAGE/SVG+XML", "application/xml", "text/javascript", "application/octet-stream",
                           "application/x-unknown", "text/markdown", "image/", ""}) {
    EXPECT_TRUE(attachment_needs_sandbox(type)) << type;
  }
  // The same tolerance holds for inert types: upper case and a charset parameter do not bring the
  // sandbox back.
  for (std::string type : {"image/png", "IMAGE/PNG", "image/jpeg", "application/pdf", "text/plain",
                           "text/plain; charset=utf-8", "audio/mpeg", "video/mp4"}) {
    EXPECT_FALSE(attachment_needs_sandbox(type)) << type;
  }
  // An upload declared with a type the store keeps (the extension is unknown) goes out under it.
  ASSERT_EQ(upload({{"file", "page.unknownext", "<script>document.title='x'</script>", "Text/HTML"}}).status, 200);
  const auto got = read(stored().attachments.items[0].id);
  // The type goes out in the spelling it was declared with, so the sandbox check has to cope with
  // mixed case.
  EXPECT_EQ(got.headers.get("content-type"), "Text/HTML");
  EXPECT_EQ(got.headers.get("content-security-policy"),
            "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:");
}

TEST_F(AttachmentRoutes, ADeclaredTypeThatIsNotOneMediaTypeIsNotTrusted) {
  const std::string sandbox = "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:";
  struct Case {
    std::string declared;
    std::optional<std::string> stored;
  };
  // The first two values begin with a harmless type and carry text/html behind it; the third has a
  // parameter without a value. None of them is stored. The last is one type with a complete
  // parameter and is kept word for word.
  for (const Case& c : std::vector<Case>{{"image/gif, text/html", std::nullopt},
                                         {"video/mp4;\ttext/html", std::nullopt},
                                         {"image/png; x", std::nullopt},
                                         {"image/png; charset=binary", "image/png; charset=binary"}}) {
    const auto made = upload({{"file", "page", "<script>document.title='x'</script>", c.declared}});
    ASSERT_EQ(made.status, 200) << c.declared;
    // The uploads pile up in the same chat, so the newest record is the last one.
    const auto record = stored().attachments.items.back();
    EXPECT_EQ(record.mime, c.stored) << c.declared;
    const auto got = read(record.id);
    // A record without a type is sent as application/octet-stream, which is not inert, so the
    // sandbox goes with it.
    EXPECT_EQ(got.headers.get("content-type"), c.stored.value_or("application/octet-stream")) << c.declared;
    if (!c.stored) {
      EXPECT_EQ(got.headers.get("content-security-policy"), sandbox) << c.declared;
    }
  }
  // A record stored before types were checked goes out as plain bytes, sandboxed.
  for (std::string kept : {"image/gif, text/html", "video/mp4;\ttext/html"}) {
    // The response is built directly, because an upload would no longer store such a type. The
    // text/plain it starts with must be replaced as well.
    const auto response = attachment_file_response(net::Response::bytes(200, "x", "text/plain"), "page", kept);
    EXPECT_EQ(response.headers.get("content-type"), "application/octet-stream") << kept;
    EXPECT_EQ(response.headers.get("content-security-policy"), sandbox) << kept;
  }
}

TEST_F(AttachmentRoutes, FileNamesGoOutInAnAsciiAndAPercentEncodedForm) {
  struct Case {
    std::string name;
    std::string disposition;
  };
  // In the plain form an accented letter becomes one "_" although it is two bytes, and so do a
  // quote and a backslash, which would upset the quoted string. The filename* form encodes byte by
  // byte: C3 A9 becomes %C3%A9, and a space becomes %20.
  for (const Case& c : std::vector<Case>{
           {"r\xC3\xA9sum\xC3\xA9.pdf", "inline; filename=\"r_sum_.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
           {"my notes.txt", "inline; filename=\"my notes.txt\"; filename*=UTF-8''my%20notes.txt"},
           {"a\"b\\c.txt", "inline; filename=\"a_b_c.txt\"; filename*=UTF-8''a%22b%5Cc.txt"},
       }) {
    const auto response = attachment_file_response(net::Response::bytes(200, "x", "text/plain"), c.name, std::nullopt);
    EXPECT_EQ(response.headers.get("content-disposition"), c.disposition) << c.name;
    EXPECT_EQ(response.headers.get("content-type"), "application/octet-stream");
  }
  // A line break cannot go into a header value. The stored type is given up for the default, and
  // the file is still served with 200.
  const auto odd = attachment_file_response(net::Response::bytes(200, "x", "text/plain"), "a.txt", "text/plain\n");
  EXPECT_EQ(odd.headers.get("content-type"), "application/octet-stream");
  EXPECT_EQ(odd.status, 200);
}

TEST_F(AttachmentRoutes, AFolderMemberPathTheDiskCannotTakeIsTheClientsToChange) {
  const std::string clash =
      R"({"error":"your input could not be saved: a folder member's path uses a name both as a file and as a folder: )";
  std::string long_path = "lab";
  // 3 + 40 * 151 = 6043 bytes, over Linux's 4096. Each segment is only 150 long, so it is the
  // whole path that is too long and not a single name.
  for (int i = 0; i < 40; ++i) long_path += "/" + std::string(150, 'x');  // past PATH_MAX
  struct Case {
    std::vector<FormPart> parts;
    std::string answer;
  };
  // The clash is found in either order of the parts, and the answer names the path that came
  // second: lab/a/b in the first case, lab/a in the next.
  for (const Case& c : std::vector<Case>{
           {{{"folderFile", "lab/a", "1"}, {"folderFile", "lab/a/b", "2"}}, clash + R"(lab/a/b"})"},
           {{{"folderFile", "lab/a/b", "1"}, {"folderFile", "lab/a", "2"}}, clash + R"(lab/a"})"},
           {{{"folderFile", long_path, "1"}},
            R"({"error":"your input could not be saved: the name or folder member's path is too long to store"})"},
       }) {
    const auto refused = upload(c.parts);
    EXPECT_EQ(refused.status, 400) << c.parts.back().filename->substr(0, 20);
    EXPECT_EQ(refused.body_text(), c.answer);
    // The chat is shared by the cases, so a part kept from one refused upload would show in the
    // next as well.
    EXPECT_TRUE(stored().attachments.items.empty());
    EXPECT_TRUE(staging_empty());
  }
}

TEST_F(AttachmentRoutes, UploadRefusalsKeepNothing) {
  const std::string bad_path =
      R"({"error":"a folder member's path must be relative (folder/sub/file) with no '..', drive or absolute part","code":"bad_path"})";
  // The bad path comes last, after two good parts, so the refusal has to undo what was already
  // taken in. "a.txt" is relative but has one segment only, which leaves no folder to put it in.
  for (std::string path : {"/docs/a.txt", "C:/docs/a.txt", "docs\\a.txt", "docs//a.txt", "docs/./a.txt",
                           "docs/../a.txt", "docs/", "a.txt"}) {
    const auto refused = upload({{"file", "first.txt", "1"}, {"folderFile", "ok/a.txt", "2"}, {"folderFile", path, "3"}});
    EXPECT_EQ(refused.status, 400) << path;
    EXPECT_EQ(refused.body_text(), bad_path) << path;
  }
  EXPECT_EQ(upload({{"folderFile", std::nullopt, "x"}}).body_text(), bad_path);  // "file" has one segment
  // Part names must match exactly: "files" and "upload" are ignored, and an upload with nothing
  // else counts as empty.
  EXPECT_EQ(upload({{"files", "a.txt", "x"}, {"upload", "b.txt", "y"}}).body_text(),
            R"({"error":"no `file` or `folderFile` parts in the upload"})");
  EXPECT_EQ(upload({{"file", "a.txt", "x"}}, "nope").body_text(), R"({"error":"unknown session","code":"not_found"})");
  // A body that ends before its closing boundary broke off: nothing of it is stored.
  const auto cut = upload({{"file", "a.txt", "complete"}, {"file", "b.txt", "cut"}}, kChat, false);
  EXPECT_EQ(cut.status, 400);
  EXPECT_TRUE(cut.body_text().starts_with(R"({"error":"bad multipart body: )")) << cut.body_text();
  EXPECT_EQ(call("POST", "/api/chats/" + kChat + "/attachments", "x", "text/plain").status, 400);

  // Checked once for all the refusals above, since none of them may leave a record, a staged file
  // or a copy.
  EXPECT_TRUE(stored().attachments.items.empty());
  EXPECT_TRUE(staging_empty());
  const fs::path copies = dir.path() / "attachments" / kChat;
  // The chat's folder may have been created along the way; what matters is that nothing is in it.
  EXPECT_TRUE(!fs::exists(copies) || fs::is_empty(copies));

  // A part without a file name is stored as "file".
  ASSERT_EQ(upload({{"file", std::nullopt, "x"}}).status, 200);
  EXPECT_EQ(stored().attachments.items.at(0).name, "file");
}

// An upload whose store fails before it takes a part (the staging folder unusable, as a full
// disk leaves it) is the server's failure, answered and logged as such: not the client's
// mistake of sending no file.
TEST_F(AttachmentRoutes, AnUploadTheStoreCannotTakeIsTheServersFailure) {
  // Staging needs a folder of this name, and the file in its place makes the store fail.
  write_file(dir.path() / "attachments" / ".staging", "a file where the staging folder goes");
  // Has to be in place before the upload, since the warning is logged while the request is
  // answered.
  LogCapture logs;
  const auto failed = upload({{"file", "a.txt", std::string(100 * 1024, 'a')}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body_text().starts_with(R"({"error":"your input could not be saved: )")) << failed.body_text();
  EXPECT_NE(logs.text().find("warning store failure answered"), std::string::npos) << logs.text();
  EXPECT_TRUE(stored().attachments.items.empty());
}

TEST_F(AttachmentRoutes, TheMultipartReadersLimitIsTheActionsCap) {
  // Status 413 from the multipart reader is turned into the cap's own answer and code. Any other
  // status, like the 400 below, keeps the reader's words behind a fixed prefix.
  EXPECT_EQ(check_attach_cap({413, "length limit exceeded"}).body_text(),
            R"({"error":"the upload is larger than one attach action allows","code":"cap_exceeded"})");
  EXPECT_EQ(check_attach_cap({400, "the multipart body ended before its closing boundary"}).body_text(),
            R"({"error":"bad multipart body: the multipart body ended before its closing boundary"})");
}

TEST_F(AttachmentRoutes, AttachByPathIsForTheLocalPageOnly) {
  const fs::path file = dir.path() / "outside.txt";
  std::ofstream(file) << "local";
  const Json body{{"paths", {file.string()}}};
  const std::string remote =
      R"({"error":"this server is remote: attach files by uploading them, not by path","code":"remote_paths_unsupported"})";
  EXPECT_EQ(attach_paths(body, remote::Caller::for_device("phone")).body_text(), remote);
  // An unknown chat gets the same answer, so the caller is checked before the chat is looked up,
  // and a remote device does not learn from this route which chats exist.
  EXPECT_EQ(attach_paths(body, remote::Caller::for_device("phone"), "nope").body_text(), remote);
  // A request that no authentication layer marked is not the local page.
  EXPECT_EQ(attach_paths(body, std::nullopt).body_text(), remote);
  EXPECT_TRUE(stored().attachments.items.empty());

  // The same body now succeeds, so the refusals above were about the caller alone.
  const auto made = attach_paths(body, remote::Caller::local());
  ASSERT_EQ(made.status, 200) << made.body_text();
  // This route answers with an errors list even when it is empty.
  EXPECT_EQ(json(made)["errors"], Json::array());
  const auto got = read(stored().attachments.items.at(0).id);
  EXPECT_EQ(sent_bytes(got), "local");
  EXPECT_EQ(got.headers.get("content-type"), "text/plain");
}

TEST_F(AttachmentRoutes, AttachByPathChecksItsListAndReportsEachPathItCouldNotCopy) {
  const std::string bad = R"({"error":"paths must be a non-empty list of absolute local paths","code":"bad_path"})";
  // An empty list, no list, a number in the list, a relative path, a text instead of a list, and a
  // blank path all get the same answer.
  for (const Json& body : {Json{{"paths", Json::array()}}, Json::object(), Json{{"paths", {1}}},
                           Json{{"paths", {"relative/a.txt"}}}, Json{{"paths", "/a"}}, Json{{"paths", {"  "}}}}) {
    EXPECT_EQ(attach_paths(body, remote::Caller::local()).body_text(), bad) << body.dump();
  }
  // "/a" passes the check of the list, which leaves the unknown chat as the reason for the
  // refusal.
  EXPECT_EQ(attach_paths(Json{{"paths", {"/a"}}}, remote::Caller::local(), "nope").body_text(),
            R"({"error":"unknown session","code":"not_found"})");

  const fs::path file = dir.path() / "real.txt";
  std::ofstream(file) << "real";
  const std::string missing = (dir.path() / "missing.txt").string();
  // A path that cannot be copied is reported on its own and does not stop the ones after it.
  const Json one = json(attach_paths(Json{{"paths", {missing, file.string()}}}, remote::Caller::local()));
  EXPECT_EQ(one["attachments"].size(), 1u);
  ASSERT_EQ(one["errors"].size(), 1u);
  EXPECT_EQ(one["errors"][0]["path"], missing);
  EXPECT_TRUE(one["errors"][0].contains("error"));
  // Even when no path could be copied, the answer has all three lists, with one error for each
  // path.
  const Json none = json(attach_paths(Json{{"paths", {missing, missing + "2"}}}, remote::Caller::local()));
  EXPECT_EQ(none["attachments"], Json::array());
  EXPECT_EQ(none["skipped"], Json::array());
  EXPECT_EQ(none["errors"].size(), 2u);
}

TEST_F(AttachmentRoutes, FolderMembersPastTheRecordsListAreCountedInTheAnswer) {
  // An upload of a folder whose 3,000 members are all left out (hidden), beside one kept file.
  std::vector<FormPart> parts{{"folderFile", "docs/kept.txt", "k"}};
  // Names with a leading dot count as hidden and are not copied.
  for (int i = 0; i < 3000; ++i) parts.push_back({"folderFile", "docs/.h" + std::to_string(i), "x"});
  const auto uploaded = upload(parts);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body_text();
  const Json answer = json(uploaded);
  ASSERT_EQ(answer["attachments"].size(), 1u);
  EXPECT_EQ(answer["attachments"][0]["fileCount"], 1);
  // The record's own list stops at 1000 entries, while skippedCounts has the full 3000. The
  // answer's top-level list stays empty, because left-out members are listed with their folder.
  EXPECT_EQ(answer["attachments"][0]["skipped"].size(), 1000u);
  EXPECT_EQ(answer["skipped"], Json::array());
  EXPECT_EQ(answer["skippedCounts"], Json({{"hidden", 3000}}));

  // The same for a folder attached by its path, and a whole list has no counts.
  const fs::path many = dir.path() / "many";
  const fs::path few = dir.path() / "few";
  // 1005 is just past the 1000 that the record lists, so the counts have to appear.
  for (int i = 0; i < 1005; ++i) write_file(many / (".h" + std::to_string(i)), "x");
  write_file(few / ".h", "x");
  const Json walked = json(attach_paths(Json{{"paths", {many.string()}}}, remote::Caller::local()));
  EXPECT_EQ(walked["attachments"][0]["skipped"].size(), 1000u);
  EXPECT_EQ(walked["skippedCounts"], Json({{"hidden", 1005}}));
  const Json whole = json(attach_paths(Json{{"paths", {few.string()}}}, remote::Caller::local()));
  // One entry fits into the list, so there is nothing for a count to add.
  EXPECT_EQ(whole["attachments"][0]["skipped"].size(), 1u);
  EXPECT_FALSE(whole.contains("skippedCounts"));
}

// A chat whose `attachments` member this build cannot read whole reads as having none, but
// keeps its copies at start and the member's text through a rename, and takes no new one.
TEST_F(AttachmentRoutes, AnAttachmentListThatDoesNotReadWholeKeepsItsCopiesAndItsText) {
  const Json uploaded = json(upload({{"file", "a.txt", "aaa"}}));
  ASSERT_EQ(uploaded["attachments"].size(), 1u);
  const Json record = uploaded["attachments"][0];
  const std::string path = record["path"];
  const fs::path copy = dir.path() / "attachments" / kChat / path;
  ASSERT_EQ(read_file(copy), "aaa");
  // Without path and id the entry cannot be matched to its copy, so the copy must not be taken for
  // a leftover.
  Json without_path = record;
  without_path.erase("path");
  without_path.erase("id");
  struct Case {
    const char* shape;
    Json member;
    bool listed;  // an array: the list reads, only its entry does not
  };
  const Case cases[] = {
      {"an object", Json::object({{"a", record}}), false},
      {"null", nullptr, false},
      {"a newer form", Json::object({{"items", Json::array({record})}}), false},
      {"a text", path, false},
      {"a number", 3, false},
      {"an entry with neither path nor id", Json::array({without_path}), true},
      {"an entry that is a text", Json::array({path}), true},
  };
  const fs::path file = dir.path() / "chats" / (kChat + ".json");
  for (const Case& c : cases) {
    // Names the shape in any failure below, since the cases share the same checks.
    SCOPED_TRACE(c.shape);
    Json stored_json = Json::parse(read_file(file));
    stored_json["attachments"] = c.member;
    // The total goes too, so that no sum from the earlier list stands beside the replaced member.
    stored_json.erase("attachmentsBytes");
    write_file(file, stored_json.dump(2));
    write_file(dir.path() / "attachments" / kChat / "att_orphan" / "o.txt", "o");  // a copy no record names

    const auto view = call("GET", "/api/chats/" + kChat);
    ASSERT_EQ(view.status, 200) << view.body_text();
    // Entries that do not read go out as they are stored; a member that is no list, as none.
    EXPECT_EQ(json(view)["attachments"], c.listed ? c.member : Json::array());

    // The tidy at start would be the one to delete copies without a record. It has to keep its
    // hands off here, because the records could not all be read.
    app::tidy_attachments_at_start(*state->services.chats, *state->services.attachments);
    EXPECT_EQ(read_file(copy), "aaa");
    EXPECT_TRUE(fs::exists(dir.path() / "attachments" / kChat / "att_orphan" / "o.txt"));

    // A rename rewrites the whole chat file, so the member that did not read must be carried
    // through the save unchanged.
    ASSERT_EQ(call("PUT", "/api/chats/" + kChat, R"({"title":"renamed"})", "application/json").status, 200);
    const Json after = Json::parse(read_file(file));
    EXPECT_EQ(after["title"], "renamed");
    ASSERT_TRUE(after.contains("attachments"));
    EXPECT_EQ(after["attachments"], c.member);

    const auto more = upload({{"file", "b.txt", "bbb"}});
    if (c.listed) {
      // Added beside the entry it cannot read, which stays; the copies stay too (no sweep).
      ASSERT_EQ(more.status, 200) << more.body_text();
      // The list is read from the file rather than through the store, to see the old entry exactly
      // as it is written.
      const Json list = Json::parse(read_file(file))["attachments"];
      ASSERT_EQ(list.size(), 2u);
      EXPECT_EQ(list[0], c.member[0]);
      EXPECT_TRUE(fs::exists(dir.path() / "attachments" / kChat / "att_orphan" / "o.txt"));
    } else {
      // A member that is not a list has no place to add a record without losing what is there, so
      // the upload is refused as a conflict.
      EXPECT_EQ(more.status, 409);
      EXPECT_EQ(json(more)["code"], "attachments_unreadable");
      EXPECT_EQ(Json::parse(read_file(file))["attachments"], c.member);
    }
    // The next case relies on this copy as well, so it has to outlive each pass.
    EXPECT_EQ(read_file(copy), "aaa");
    EXPECT_TRUE(staging_empty());
  }
}

TEST_F(AttachmentRoutes, ARemovalACrashLeftOnADiskStillFullHidesItsRecordAndDeletesCleanly) {
  const Json made = json(upload({{"file", "a.txt", "aaa"}, {"file", "b.txt", "bbbb"}}));
  ASSERT_EQ(made["attachments"].size(), 2u);
  const std::string a = made["attachments"][0]["id"];
  const std::string b = made["attachments"][1]["id"];
  const std::string a_path = made["attachments"][0]["path"].get<std::string>();
  // The removal works on the storage folder, the first segment of the path, and not on the
  // attachment's id.
  const std::string a_storage = a_path.substr(0, a_path.find('/'));
  // The crash came after a's copy was freed, before the session was saved without it.
  ASSERT_TRUE(state->services.attachments->begin_copy_removal(kChat, a_storage));
  struct FullDisk {
    FullDisk() {
      // The hook makes the store's writes fail with a full disk's error. It is global, so the
      // destructor clears it even when an ASSERT leaves the test early.
      store::set_write_check_for_tests([](const fs::path&) { return std::make_error_code(std::errc::no_space_on_device); });
    }
    ~FullDisk() { store::set_write_check_for_tests({}); }
  };
  {
    FullDisk full;
    app::tidy_attachments_at_start(*state->services.chats, *state->services.attachments);
    ASSERT_EQ(stored().attachments.items.size(), 2u);  // the save at start failed

    const Json view = json(call("GET", "/api/chats/" + kChat));
    // The record of a is still in the file, but its copy is gone, so the view leaves it out. The 4
    // bytes are those of "bbbb" alone.
    ASSERT_EQ(view["attachments"].size(), 1u);
    EXPECT_EQ(view["attachments"][0]["id"], b);
    EXPECT_EQ(view["attachmentsBytes"], 4);
    EXPECT_EQ(read(a).body_text(), R"({"error":"no such attachment in this session","code":"unknown_attachment"})");
    EXPECT_EQ(read(b).status, 200);
    // Deleting the hidden attachment succeeds although the session cannot be saved: its copy is
    // already gone, and the view stays as it was.
    EXPECT_EQ(call("DELETE", "/api/chats/" + kChat + "/attachments/" + a).status, 204);
    EXPECT_EQ(json(call("GET", "/api/chats/" + kChat))["attachments"].size(), 1u);
  }
  // With room again, the next start takes the record out for good.
  app::tidy_attachments_at_start(*state->services.chats, *state->services.attachments);
  ASSERT_EQ(stored().attachments.items.size(), 1u);
  EXPECT_EQ(stored().attachments.items[0].id, b);
  // What was set aside under the ".removing-" name goes together with the record.
  EXPECT_FALSE(fs::exists(dir.path() / "attachments" / kChat / (".removing-" + a_storage)));
}

// A removal whose job ends by an exception (here the session's save throws) is answered in
// words of its own, and leaves the chat's attach lock free for the next removal.
TEST_F(AttachmentRoutes, ARemovalJobThatThrowsIsAnsweredRemoveFailed) {
  auto events = state->services.events.subscribe();
  const Json made = json(upload({{"file", "a.txt", "aaa"}}));
  ASSERT_EQ(made["attachments"].size(), 1u);
  // Takes the upload's own event off the queue, so that the check further down can only see one
  // from the removal.
  ASSERT_EQ(app::event_name(*runtime.block_on(events.receive())), "record-changed");
  const std::string a = made["attachments"][0]["id"];
  struct ThrowingSave {
    ThrowingSave() {
      store::set_write_check_for_tests([](const fs::path&) -> std::error_code {
        // Throws where FullDisk returns an error code, so it takes the path for exceptions and not
        // the one for failed saves.
        throw std::runtime_error("the disk went away");
      });
    }
    ~ThrowingSave() { store::set_write_check_for_tests({}); }
  };
  {
    ThrowingSave throwing;
    const auto failed = call("DELETE", "/api/chats/" + kChat + "/attachments/" + a);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body_text(), R"({"error":"remove failed: the disk went away"})");
  }
  // An empty result means the time ran out: a failed removal announces no change.
  EXPECT_FALSE(runtime.block_on(base::with_timeout(events.receive(), std::chrono::milliseconds(100))));
  EXPECT_EQ(stored().attachments.items.size(), 1u);  // the save never happened
  // The hook is cleared by now. Were the attach lock still held, this second removal could not go
  // through.
  EXPECT_EQ(call("DELETE", "/api/chats/" + kChat + "/attachments/" + a).status, 204);
  EXPECT_TRUE(stored().attachments.items.empty());
}

TEST_F(AttachmentRoutes, BookmarksOfEverySessionNewestFirst) {
  EXPECT_EQ(call("GET", "/api/bookmarks").status, 200);
  auto second = session_with({user("m1", "hi")});
  second.id = "chat_zeta";
  second.title = "Zeta";
  ASSERT_TRUE(state->services.chats->save_session(second));
  // Gives a color to highlights only, which is why the bookmark checked at the end has null there.
  auto mark = [](std::string id, std::string created, store::session::AnnotationKind kind) {
    store::session::Annotation a;
    a.id = std::move(id);
    a.kind = kind;
    if (kind == store::session::AnnotationKind::highlight) a.color = store::session::HighlightColor::key;
    a.anchor.message_id = "m1";
    a.anchor.quote = "hi";
    a.created_at = std::move(created);
    return a;
  };
  using store::session::AnnotationKind;
  auto first = stored();
  first.title = "Entropy";
  // The highlight has the latest date, so it would come first if the list did not leave out
  // everything but bookmarks.
  first.annotations.items = {mark("ann_a", "2026-01-02T00:00:00.000Z", AnnotationKind::bookmark),
                             mark("ann_b", "2026-01-03T00:00:00.000Z", AnnotationKind::bookmark),
                             mark("ann_h", "2026-01-09T00:00:00.000Z", AnnotationKind::highlight)};
  ASSERT_TRUE(state->services.chats->save_session(first));
  // ann_c has the same instant as ann_b in the other chat, which sets up the tie that the chat id
  // decides.
  second.annotations.items = {mark("ann_c", "2026-01-03T00:00:00.000Z", AnnotationKind::bookmark)};
  ASSERT_TRUE(state->services.chats->save_session(second));
  // A chat file that does not parse must not cost the list the bookmarks of the other chats.
  std::ofstream(dir.path() / "chats" / "chat_broken.json") << "{not json";

  const Json rows = json(call("GET", "/api/bookmarks"))["bookmarks"];
  ASSERT_EQ(rows.size(), 3u);
  // Same instant: the greater chat id first.
  EXPECT_EQ(rows[0]["chatId"], "chat_zeta");
  EXPECT_EQ(rows[0]["chatTitle"], "Zeta");
  EXPECT_EQ(rows[1]["annotation"]["id"], "ann_b");
  EXPECT_EQ(rows[2]["annotation"]["id"], "ann_a");
  EXPECT_EQ(rows[2]["chatTitle"], "Entropy");
  EXPECT_EQ(rows[2]["annotation"]["color"], nullptr);
}

TEST(ResponseWithHeaders, AnInvalidValueAnswers500AndAPairReplacesTheDefault) {
  const auto good = response_with_headers(net::Response::text(200, "# notes"),
                                          {{"Content-Type", "text/markdown; charset=utf-8"},
                                           {"Content-Disposition", download_disposition("notes.md")}});
  EXPECT_EQ(good.headers.get("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(good.headers.get("Content-Disposition"), "attachment; filename=\"notes.md\"");
  // The given Content-Type takes the place of the one that text() had set; two headers of that
  // name would leave the type open.
  EXPECT_EQ(std::ranges::count_if(good.headers, [](const auto& f) { return f.first == "Content-Type"; }), 1);
  // Line breaks, NUL and DEL are not allowed in a header value. The explicit length 3 keeps the
  // NUL inside the string.
  for (std::string value : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("a\x7f")}) {
    const auto bad = response_with_headers(net::Response::text(200, "body"), {{"Content-Disposition", value}});
    // The whole response is replaced, its body included, so no half-built answer goes out with a
    // 200.
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.body_text(), "failed to parse header value");
    EXPECT_EQ(bad.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
  // A tab and bytes above 0x7f are allowed, so the check is narrower than printable ASCII only.
  EXPECT_EQ(response_with_headers(net::Response::text(200, "b"), {{"X", "tab\tand \xC3\xA9"}}).status, 200);
}

}  // namespace
}  // namespace corvanel::api
