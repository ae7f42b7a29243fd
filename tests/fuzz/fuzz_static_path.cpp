// The user-interface folder's path mapping on any request path. A path the mapping accepts
// stays inside the folder, as the operating system will see it (a NUL byte ends a path there),
// and serving it from a real folder never answers the file that sits beside the folder.
#include "api/staticfiles.h"
#include "fuzz/fuzz_check.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <unistd.h>

using namespace corvanel;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSecret = "the file beside the folder";

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// <tmp>/outside.txt beside <tmp>/ui/ (index.html, app.js, a/b.css); removed at exit.
struct Folder {
  fs::path root;
  fs::path ui;
  Folder() {
    root = fs::temp_directory_path() / ("corvanel-fuzz-static-" + std::to_string(::getpid()));
    ui = root / "ui";
    write_file(ui / "index.html", "<!doctype html>");
    write_file(ui / "app.js", "console.log(1)");
    write_file(ui / "a" / "b.css", "body{}");
    write_file(root / "outside.txt", kSecret);
    write_file(root / "ui-other" / "index.html", kSecret);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Folder& folder() {
  static Folder instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view request_path = fuzz::as_text(data, size);
  auto relative = api::asset_relative_path(request_path);
  if (relative) {
    FUZZ_REQUIRE(relative->is_relative());
    FUZZ_REQUIRE(!relative->has_root_name() && !relative->has_root_directory());
    // What the system calls see: the text up to the first NUL.
    std::string as_seen = relative->string();
    as_seen = as_seen.substr(0, as_seen.find('\0'));
    fs::path seen = fs::path(as_seen).lexically_normal();
    FUZZ_REQUIRE(seen.empty() || seen.is_relative());
    for (const auto& component : seen) FUZZ_REQUIRE(component != "..");
    FUZZ_REQUIRE(!seen.string().starts_with("/"));
  }

  // Named: the coroutine keeps a reference to it until it has run.
  const std::optional<fs::path> ui = folder().ui;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, api::serve_static_files(ui, request_path), boost::asio::use_future);
  io.run();
  net::Response response = done.get();
  FUZZ_REQUIRE(response.body_text() != kSecret);
  if (!relative) FUZZ_REQUIRE(response.status == 404);
  return 0;
}
