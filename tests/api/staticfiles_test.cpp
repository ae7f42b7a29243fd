/*
 * Checks how a request path becomes a file answer, from the path mapping through the media type to
 * the response and its cache. A path that could leave the folder is refused with 404, while a
 * harmless one that names no file gets index.html, so that client-side routes load. Cached answers
 * are compared with what the disk gives after files are rewritten, replaced or removed. The
 * fixture supplies the cache's clock, so a kept answer grows old only when a test moves that
 * clock.
 */
#include "api/staticfiles.h"

#include "base/async/runtime.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

#include <time.h>

namespace corvanel::api {
namespace {

TEST(AssetRelativePath, MapsRequestPathsInsideTheFolder) {
  // An empty relative means that the path must be refused, which differs from an empty string:
  // "/." is accepted and maps to the empty path.
  struct Case {
    std::string_view request;
    std::optional<std::string> relative;
  };
  // Any ".." segment is refused, even in "/a/..", which would not leave the folder, while "..." is
  // an ordinary name. Backslashes, colons and null bytes are refused wherever they stand. Queries
  // and fragments are cut off and repeated slashes collapse. The rows with a null byte give an
  // explicit length, because a view built from the bare literal would end at that byte.
  const std::vector<Case> cases = {
      {"", "index.html"},
      {"/", "index.html"},
      {"///", "index.html"},
      {"/?x=1", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/app.js?v=3", "assets/app.js"},
      {"/assets/app.js#top", "assets/app.js"},
      {"//assets///app.js", "assets/app.js"},
      {"/a/./b", "a/b"},
      {"/.", ""},
      {"/sessions/abc", "sessions/abc"},
      {"/.hidden", ".hidden"},
      {"/../x", std::nullopt},
      {"/../secret.txt", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/a/../../x", std::nullopt},
      {"/a/..", std::nullopt},
      // Nothing is decoded: an escape is part of the name it stands in, never a separator or "..".
      {"/%2e%2e/x", "%2e%2e/x"},
      {"/a%20b.txt", "a%20b.txt"},
      {"/..%2f..%2fsecret.txt", "..%2f..%2fsecret.txt"},
      {"/a\\b", std::nullopt},
      {"/..\\x", std::nullopt},
      {"/C:/Windows/win.ini", std::nullopt},
      {"/a/C:/x", std::nullopt},
      {"/a/c:x", std::nullopt},
      {"/...", "..."},
      {std::string_view("/..\0/x", 6), std::nullopt},
      {std::string_view("/a\0b", 5), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = asset_relative_path(c.request);
    if (!c.relative) {
      // The message is evaluated only when the check fails, that is, when got holds a path, so
      // reading it there is valid.
      EXPECT_FALSE(got) << c.request << " gave " << got->string();
    } else {
      ASSERT_TRUE(got) << c.request;
      // generic_string() uses forward slashes on every platform, so the expected text holds
      // everywhere.
      EXPECT_EQ(got->generic_string(), *c.relative) << c.request;
      EXPECT_TRUE(got->is_relative());
    }
  }
}

TEST(StaticMimeType, ByExactExtension) {
  struct Case {
    std::string_view file;
    std::string_view type;
  };
  // Only the last extension counts, so "a.js.map" is JSON. It must match in letter case, and
  // ".png" has none because its only dot begins the name. A dot in a folder name does not count.
  // Everything unknown falls back to a plain byte stream.
  const std::vector<Case> cases = {
      {"index.html", "text/html; charset=utf-8"}, {"a.js", "text/javascript"},
      {"a.mjs", "text/javascript"},               {"a.css", "text/css"},
      {"a.json", "application/json"},             {"a.js.map", "application/json"},
      {"a.svg", "image/svg+xml"},                 {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},                    {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},                     {"a.ico", "image/x-icon"},
      {"a.woff", "font/woff"},                    {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},                      {"a.wasm", "application/wasm"},
      {"a.txt", "text/plain; charset=utf-8"},     {"logo.PNG", "application/octet-stream"},
      {"page.htm", "application/octet-stream"},   {"README", "application/octet-stream"},
      {".png", "application/octet-stream"},       {"dir.d/file", "application/octet-stream"},
      {"a.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(static_mime_type(c.file), c.type) << c.file;
}

// Each test gets a small site in its own folder. Tests reach it directly through serve(), or
// through serve_cached(), which shares one cache for the length of the test.
class ServeStaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    write("index.html", "<html>index</html>");
    write("assets/app.js", "console.log(1)");
    write("logo.PNG", "png bytes");
    write("figure.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
    write("a%20b.txt", "literal");
    std::ofstream(secret_path()) << "secret";
  }
  // The secret sits beside the temporary folder, outside what the folder's removal cleans up.
  void TearDown() override {
    // The overload with an error code does not throw, so a file that is already gone cannot fail
    // the clean-up.
    std::error_code ignored;
    std::filesystem::remove(secret_path(), ignored);
  }
  std::filesystem::path secret_path() const {
    // The name contains that of the temporary folder, so tests running side by side do not touch
    // each other's file.
    return dir.path().parent_path() / (dir.path().filename().string() + "-secret.txt");
  }
  void write(const std::filesystem::path& relative, std::string_view text) {
    std::filesystem::create_directories((dir / relative).parent_path());
    // Opening an existing file this way empties and refills it in place, so it remains the same
    // file. The cache test for rewritten files depends on that.
    std::ofstream(dir / relative) << text;
  }
  net::Response serve(std::string_view path, std::optional<std::filesystem::path> ui) {
    // No cache is passed, so this answer comes from the disk and can serve as the reference for
    // the cached one.
    return runtime.block_on(serve_static_files(ui, path));
  }
  net::Response serve(std::string_view path) { return serve(path, dir.path()); }
  net::Response serve_cached(std::string_view path) {
    return runtime.block_on(serve_static_files(dir.path(), path, &cache));
  }

  static std::string body_of(const net::Response& response);

  // Moves the cache's clock past the interval within which a kept answer is not checked.
  void later() { clock.tv_nsec += 2'000'000; }

  base::Runtime runtime{2};
  testing::TempDir dir;
  // An hour ahead, so that every file counts as settled and is kept; still until later().
  std::timespec clock = [] {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The cache does not keep files changed within the last second, and the test files are brand
    // new. Seen from an hour ahead they are old enough.
    now.tv_sec += 3600;
    now.tv_nsec = 0;
    return now;
  }();
  // Reads the member at each call, so moving clock changes the time for the cache at once.
  StaticFileCache cache{[this] { return clock; }};
};

// Reads either form of body: text held in memory or an open file. "<no body>" cannot be mistaken
// for an empty answer, which some refusals are expected to give.
std::string ServeStaticFiles::body_of(const net::Response& response) {
  if (auto* text = std::get_if<std::string>(&response.body)) return *text;
  auto* file = std::get_if<std::shared_ptr<net::OpenFile>>(&response.body);
  if (!file || !*file) return "<no body>";
  std::string bytes((*file)->size, '\0');
  // Reads from offset 0 without moving the file's position, so the same response can be read
  // again. A short read shortens the text and a failed one leaves it empty, and either then fails
  // the comparison.
  const auto read = ::pread((*file)->fd, bytes.data(), bytes.size(), 0);
  bytes.resize(read < 0 ? 0 : static_cast<std::size_t>(read));
  return bytes;
}

TEST_F(ServeStaticFiles, FilesIndexFallbackAndRefusals) {
  struct Case {
    std::string_view path;
    int status;
    // Empty means that the header must be absent, as it is on the refusals.
    std::optional<std::string_view> type;
    std::string_view body;
  };
  const std::string_view html = "text/html; charset=utf-8";
  // Two kinds of failure are kept apart: a refused path gives 404 with no body, while a valid name
  // without a file gives the index page with status 200, even for "/missing.png".
  const std::vector<Case> cases = {
      {"/", 200, html, "<html>index</html>"},
      {"/index.html", 200, html, "<html>index</html>"},
      {"/assets/app.js", 200, "text/javascript", "console.log(1)"},
      {"/assets/app.js?v=3", 200, "text/javascript", "console.log(1)"},
      {"//assets///app.js", 200, "text/javascript", "console.log(1)"},
      {"/sessions/abc", 200, html, "<html>index</html>"},
      {"/missing.png", 200, html, "<html>index</html>"},
      {"/assets", 200, html, "<html>index</html>"},  // a folder is no file
      {"/logo.PNG", 200, "application/octet-stream", "png bytes"},
      {"/../secret.txt", 404, std::nullopt, ""},
      {"/a/../../x", 404, std::nullopt, ""},
      {"/a/C:/x", 404, std::nullopt, ""},
      {"/C:/Windows/win.ini", 404, std::nullopt, ""},
      {"/a%20b.txt", 200, "text/plain; charset=utf-8", "literal"},  // the name as sent, not decoded
      {"/..%2f..%2fsecret.txt", 200, html, "<html>index</html>"},  // one literal name, no such file
      {"/sessions/caf%C3%A9%20notes", 200, html, "<html>index</html>"},  // a client route a browser escaped
  };
  for (const auto& c : cases) {
    const net::Response response = serve(c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.headers.get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(body_of(response), c.body) << c.path;
    EXPECT_FALSE(response.headers.contains("Cache-Control")) << c.path;
    EXPECT_FALSE(response.headers.contains("ETag")) << c.path;
  }
}

// An SVG can contain script that a browser would run when the file is opened as a page, so it goes
// out with a policy header. Script files do not get that header.
TEST_F(ServeStaticFiles, SvgCarriesAPolicyThatForbidsScript) {
  const net::Response response = serve("/figure.svg");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(response.headers.get("Content-Security-Policy"), kSvgContentSecurityPolicy);
  EXPECT_FALSE(serve("/assets/app.js").headers.contains("Content-Security-Policy"));
}

TEST_F(ServeStaticFiles, LargeFilesAreStreamedWhole) {
  // One byte more than 1 MiB (1024 × 1024 = 1,048,576).
  const std::string big(1'048'577, 'w');
  write("app.wasm", big);
  const net::Response response = serve("/app.wasm");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/wasm");
  // The body must be an open file, not a string, so the content is not held in memory as text.
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<net::OpenFile>>(response.body));
  EXPECT_EQ(body_of(response), big);
}

// The fallback needs index.html. Without it, routes and missing files give 404 while existing
// files are still served.
TEST_F(ServeStaticFiles, WithoutIndexOnlyExistingFilesAreServed) {
  std::filesystem::remove(dir / "index.html");
  EXPECT_EQ(serve("/assets/app.js").status, 200);
  for (std::string_view path : {"/", "/sessions/abc", "/missing.png"}) {
    const auto response = serve(path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(body_of(response), "") << path;
  }
}

TEST_F(ServeStaticFiles, TheCacheAnswersLikeTheDiskWhateverChanges) {
  const auto index = dir / "index.html";
  const auto an_hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(index, an_hour_ago);
  // Repeated paths make the later request meet an answer that is already kept, and each is
  // compared with an uncached one.
  for (std::string_view path : {"/", "/sessions/abc", "/", "/assets/app.js", "/assets/app.js"}) {
    EXPECT_EQ(body_of(serve_cached(path)), body_of(serve(path))) << path;
  }

  // Rewritten in place with the same size and modification time.
  write("index.html", "<html>INDEX</html>");
  // Both texts are 18 bytes and the modification time is put back, so neither size nor that time
  // reveals the rewrite. The file system's own change time still does.
  std::filesystem::last_write_time(index, an_hour_ago);
  later();
  // Asked through a client route, so the fallback to the index must notice the change as well.
  EXPECT_EQ(body_of(serve_cached("/sessions/abc")), "<html>INDEX</html>");

  // Replaced by another file.
  write("next.html", "<html>next</html>");
  std::filesystem::last_write_time(dir / "next.html", an_hour_ago);
  // The rename puts a different file under the same name, with an old modification time, so a
  // newer date cannot be what gives it away.
  std::filesystem::rename(dir / "next.html", index);
  later();
  EXPECT_EQ(body_of(serve_cached("/")), "<html>next</html>");
  EXPECT_EQ(serve_cached("/").headers.get("Content-Type"), "text/html; charset=utf-8");

  // Gone, or a folder in its place.
  std::filesystem::remove(index);
  later();
  EXPECT_EQ(serve_cached("/").status, 404);
  // A folder cannot be served as the index, so this must give 404 just like a missing file.
  std::filesystem::create_directory(index);
  later();
  EXPECT_EQ(serve_cached("/").status, 404);
}

TEST_F(ServeStaticFiles, AKeptAnswerIsCheckedAtMostOnceAMillisecond) {
  const auto index = dir / "index.html";
  const auto an_hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(index, an_hour_ago);
  // This request fills the cache and starts the interval that the next steps measure.
  EXPECT_EQ(body_of(serve_cached("/")), "<html>index</html>");

  // Within the interval the kept answer is given unchecked, from the next request on...
  std::filesystem::remove(index);
  // 0.999 ms after the first answer, just inside the interval, so the removed file is still
  // served.
  clock.tv_nsec += 999'000;
  EXPECT_EQ(body_of(serve_cached("/")), "<html>index</html>");
  // ...and once it has passed, the disk answers again.
  clock.tv_nsec += 1'000;
  // 999,000 + 1,000 ns make exactly 1 ms, at which point the answer is checked again.
  EXPECT_EQ(serve_cached("/").status, 404);

  // A clock set back does not extend the interval.
  write("index.html", "<html>index</html>");
  std::filesystem::last_write_time(index, an_hour_ago);
  EXPECT_EQ(body_of(serve_cached("/")), "<html>index</html>");
  std::filesystem::remove(index);
  // The kept answer now lies 60 s in the future. If a negative age counted as recent, the removed
  // file would be served for another minute.
  clock.tv_sec -= 60;
  EXPECT_EQ(serve_cached("/").status, 404);
}

TEST(StaticFileCacheTest, KeepsAtMostItsByteLimitAndOnlyForTheSameFile) {
  // The clock stands still at 1000 s, so the ages of the files depend only on the times in their
  // identities.
  StaticFileCache cache([] { return std::timespec{1000, 0}; });
  StaticFileCache::Identity small{1, 2, 5, {100, 0}, {100, 0}};
  cache.keep("/ui/a", small, net::Response::text(200, "small"));
  ASSERT_TRUE(cache.find("/ui/a", small));
  EXPECT_EQ(cache.find("/ui/a", small)->body_text(), "small");
  auto touched = small;
  // One nanosecond of difference in the change time is enough for a miss, although path, size and
  // the rest agree.
  touched.changed.tv_nsec = 1;
  EXPECT_FALSE(cache.find("/ui/a", touched));
  EXPECT_FALSE(cache.find("/ui/b", small));

  // The size equals the whole limit, so it still fits, but only alone: the 5 bytes of the first
  // entry have to go.
  StaticFileCache::Identity big{1, 3, kStaticCacheBytes, {100, 0}, {100, 0}};
  cache.keep("/ui/big", big, net::Response::text(200, std::string(kStaticCacheBytes, 'b')));
  EXPECT_FALSE(cache.find("/ui/a", small));
  EXPECT_TRUE(cache.find("/ui/big", big));

  // Files changed within the last second are not kept.
  StaticFileCache::Identity fresh{1, 4, 5, {100, 0}, {999, 500}};
  cache.keep("/ui/fresh", fresh, net::Response::text(200, "fresh"));
  EXPECT_FALSE(cache.find("/ui/fresh", fresh));
}

// "/../x" gets the same message as the others, so the missing folder is noticed before the path is
// judged; with a folder it would be an empty 404.
TEST_F(ServeStaticFiles, NoFolderConfigured) {
  for (std::string_view path : {"/", "/assets/app.js", "/../x"}) {
    const net::Response response = serve(path, std::nullopt);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(body_of(response), "no static assets configured");
  }
}

}  // namespace
}  // namespace corvanel::api
