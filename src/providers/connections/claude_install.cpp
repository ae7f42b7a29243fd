/*
 * Brings the pinned program to its install path. Under the install gate a version probe first
 * decides whether a download is needed; if so, the signed manifest is fetched and checked against
 * the pins, the program is streamed into a temporary file while being hashed, and a rename puts it
 * in place once the hash fits. Network reads suspend the coroutine, while the download's file work
 * goes to the blocking pool. Progress and outcome are published through the shared
 * ConnectClaudeState, which must outlive the coroutines since they hold it by reference.
 */
#include "providers/connections/claude_install.h"

#include "base/async/runtime.h"
#include "base/crypto.h"
#include "base/ids.h"
#include "base/unicode.h"
#include "net/client.h"
#include "providers/connections/claude_cli_probe.h"
#include "store/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace corvanel::providers::connections {

namespace {

namespace fs = std::filesystem;

std::string wrapped(std::string reason) { return verification_failure_message(std::move(reason)); }

std::string errno_text(int error) { return std::generic_category().message(error); }

// Pieces are collected up to this size before one write on the blocking pool.
constexpr std::size_t kInstallWriteBatch = 1024 * 1024;

// The open temporary file of one download; removed unless it was renamed into place.
class InstallTempFile {
 public:
  explicit InstallTempFile(fs::path path) : path_(std::move(path)) {}
  // Runs after success as well, when keep() has turned the removal off. The descriptor is still
  // open here if the download stopped before finish().
  ~InstallTempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  InstallTempFile(const InstallTempFile&) = delete;
  InstallTempFile& operator=(const InstallTempFile&) = delete;

  const fs::path& path() const { return path_; }
  std::expected<void, std::string> open() {
    // Starts without execute permission; finish() grants it once the bytes are written. O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return std::unexpected(errno_text(errno));
    return {};
  }
  std::expected<void, std::string> write(const std::string& bytes) {
    // write() may take fewer bytes than asked, so the loop goes on from `at` until the batch is
    // out; EINTR retries at the same place.
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_text(errno));
      at += static_cast<std::size_t>(n);
    }
    return {};
  }
  // Flushed to the disk and executable by its owner only, before it gets its real name.
  std::expected<void, std::string> finish() {
    // Synced before the rename, so that after a crash the final name doesn't stand for data that
    // never reached the disk.
    if (::fsync(fd_) != 0) return std::unexpected(errno_text(errno));
    if (::fchmod(fd_, 0700) != 0) return std::unexpected(errno_text(errno));
    // Cleared before close(), because a failed close must not be followed by a second one in the
    // destructor: the number may belong to another file by then.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
  }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// Temporary files of downloads that did not finish (the program ended mid-way).
void remove_stale_downloads(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Matches by prefix alone, so this must run under the install gate and before the current
    // download's own file is created.
    if (it->path().filename().string().starts_with(".download-")) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// Lets checksums be compared as text whatever their case or surrounding blanks; characters outside
// A to Z keep their value.
std::string trimmed_lower(std::string_view text) {
  std::string out(base::trim(text));
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

net::SendOptions release_send_options(base::CancelSignal cancel, std::chrono::milliseconds stall,
                                      std::optional<std::chrono::milliseconds> total) {
  net::SendOptions options;
  options.cancel = std::move(cancel);
  options.stall_timeout = stall;
  options.total_timeout = total;
  return options;
}

// "install cancelled" for a cancelled request, else "download failed: " and the client's text.
std::string request_failure(const net::ClientError& error) {
  if (error.kind == net::ClientErrorKind::cancelled) return "install cancelled";
  return "download failed: " + error.text();
}

// A GET of the release host answered 2xx, or the failure text.
boost::asio::awaitable<std::expected<net::ClientResponse, std::string>> release_get(const ConnectClaudeState& state,
                                                                                    std::string url,
                                                                                    net::SendOptions options) {
  net::ClientRequest request("GET", std::move(url));
  auto response = co_await state.client().send(std::move(request), std::move(options));
  if (!response) co_return std::unexpected(request_failure(response.error()));
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected("download failed: HTTP " + std::to_string(response->status));
  }
  co_return std::move(*response);
}

boost::asio::awaitable<std::expected<fs::path, std::string>> download_and_install(ConnectClaudeState& state,
                                                                                  base::CancelSignal cancel,
                                                                                  InstallTimeouts timeouts) {
  const ReleasePins& pins = state.pins();
  const std::string base = release_base(pins.download_base);
  const std::string program_url = base + "/" + pins.version + "/" + pins.platform_path;
  state.update([](ClaudeStatus& status) {
    status.phase = PhaseDownloading{};
    status.last_error.reset();
  });
  // The pin checks need no network, so a missing pin ends the install before a request is sent.
  if (!pins.key) co_return std::unexpected(wrapped("no pinned release-signing key"));
  if (base::trim(pins.sha256).empty()) co_return std::unexpected(wrapped("this platform has no pinned checksum"));
  const auto slash = pins.platform_path.find('/');
  if (slash == std::string::npos) co_return std::unexpected(wrapped("unknown platform"));
  // Split at the first slash: "os-cpu/prog" gives the tag "os-cpu", looked up in the manifest, and
  // the file name "prog", compared with its entry.
  const std::string platform_tag = pins.platform_path.substr(0, slash);
  const std::string file_name = pins.platform_path.substr(slash + 1);

  const std::string release_folder = base + "/" + pins.version;
  auto manifest = co_await fetch_release_file(state, release_folder + "/manifest.json", cancel, timeouts);
  if (!manifest) co_return std::unexpected(manifest.error());
  auto signature = co_await fetch_release_file(state, release_folder + "/manifest.json.sig", cancel, timeouts);
  if (!signature) co_return std::unexpected(signature.error());
  // The signature is checked before a field of the manifest is used; the version, platform, file
  // name and checksum comparisons below rest on it.
  auto verified = verify_release_manifest(*pins.key, *manifest, *signature);
  if (!verified) co_return std::unexpected(wrapped("release manifest: " + verified.error().message()));

  ReleaseManifest signed_manifest = std::move(*verified);
  // A correctly signed manifest of another release passes the signature check, so the version is
  // compared separately.
  if (signed_manifest.version != pins.version) {
    co_return std::unexpected(
        wrapped("signed manifest is for " + signed_manifest.version + ", not the pinned " + pins.version));
  }
  const auto entry_at = signed_manifest.platforms.find(platform_tag);
  if (entry_at == signed_manifest.platforms.end()) {
    co_return std::unexpected(wrapped("signed manifest lists no " + platform_tag + " binary"));
  }
  const ManifestPlatformEntry entry = entry_at->second;
  if (entry.binary != file_name) {
    co_return std::unexpected(
        wrapped("signed manifest names " + entry.binary + " for " + platform_tag + ", not " + file_name));
  }
  const std::string expected_sha = trimmed_lower(entry.checksum);
  // Manifest and pin must agree, so from here on one value stands for both, and the final hash is
  // compared with it.
  if (expected_sha != trimmed_lower(pins.sha256)) {
    co_return std::unexpected(wrapped("the signed manifest's checksum disagrees with Corvanel's pin"));
  }

  // No overall limit is passed, as the time a large file takes depends on the connection; the
  // stall limit and the cancel signal are still handed over.
  auto program_options = release_send_options(cancel, timeouts.stall, std::nullopt);
  auto response = co_await release_get(state, program_url, std::move(program_options));
  if (!response) co_return std::unexpected(response.error());
  std::optional<std::uint64_t> total;
  if (auto length = response->headers.get("content-length")) {
    std::uint64_t value = 0;
    // The whole header has to be a number that fits 64 bits; "123x" leaves `total` unset. It feeds
    // the progress status and decides nothing.
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc() && end == length->data() + length->size()) total = value;
  }

  const fs::path folder = state.data_dir() / "cli";
  // (Named lambdas throughout: g++ 12 mishandles temporaries inside a co_await expression.)
  auto prepare = [folder]() -> std::expected<void, std::string> {
    if (auto made = store::ensure_dir(folder); !made) return std::unexpected(made.error().message());
    remove_stale_downloads(folder);
    return {};
  };
  auto prepared = co_await base::run_blocking(std::move(prepare));
  if (!prepared) co_return std::unexpected("could not prepare the install dir: " + prepared.error());

  auto temp = std::make_shared<InstallTempFile>(folder / (".download-" + base::new_id("tmp")));
  // Whatever happens from here, the temporary file goes unless it was renamed; its removal
  // is file-system work too, so the last handle is dropped on the blocking pool.
  auto open = [temp] { return temp->open(); };
  auto opened = co_await base::run_blocking(std::move(open));
  if (!opened) {
    temp->keep();  // nothing was created
    co_return std::unexpected("could not create the download file: " + opened.error());
  }
  // Moves `temp` out, so it is null afterwards and must not be used again. The closure gives up
  // its handle inside the blocking call.
  auto drop_temp = [&temp]() -> boost::asio::awaitable<void> {
    auto drop = [held = std::move(temp)]() mutable { held.reset(); };
    co_await base::run_blocking(std::move(drop));
  };

  base::Sha256 hasher;
  std::uint64_t received = 0;
  std::string batch;
  std::optional<std::string> failure;
  for (;;) {
    auto piece = co_await response->body.read_some();
    if (!piece) {
      failure = request_failure(piece.error());
      break;
    }
    // A piece without a value marks the end of the body; this pass still goes on to write what is
    // left in the batch.
    const bool ended = !*piece;
    if (!ended) {
      hasher.update(**piece);
      received += (*piece)->size();
      // Tested before the piece joins the batch, so an oversized body is stopped early instead of
      // filling the disk. A body that is too short is caught by the hash.
      if (entry.size && received > *entry.size) {
        failure = "download failed verification (larger than the signed manifest)";
        break;
      }
      batch += **piece;
    }
    // Writes at 1 MiB or at the end, whichever comes first. The batch may pass that size by part
    // of its last piece.
    if (!batch.empty() && (ended || batch.size() >= kInstallWriteBatch)) {
      auto write = [temp, bytes = std::move(batch)] { return temp->write(bytes); };
      auto written = co_await base::run_blocking(std::move(write));
      // A moved-from string has an unspecified value, so it is emptied before reuse.
      batch.clear();
      if (!written) {
        failure = "download write failed: " + written.error();
        break;
      }
    }
    if (ended) break;
    state.update([&](ClaudeStatus& status) { status.phase = PhaseDownloading{received, total}; });
  }
  // The loop breaks with a text instead of returning, so that the removal is awaited in one place.
  if (failure) {
    co_await drop_temp();
    co_return std::unexpected(*failure);
  }
  auto finish = [temp] { return temp->finish(); };
  auto flushed = co_await base::run_blocking(std::move(finish));
  if (!flushed) {
    co_await drop_temp();
    co_return std::unexpected("download flush failed: " + flushed.error());
  }
  state.update([&](ClaudeStatus& status) { status.phase = PhaseDownloading{received, total}; });
  state.update([](ClaudeStatus& status) { status.phase = PhaseVerifying{}; });
  // Compared before the rename, so a file with another hash doesn't reach the install path.
  if (hasher.finish_hex() != expected_sha) {
    co_await drop_temp();
    co_return std::unexpected("download failed verification (sha256 mismatch)");
  }
  const fs::path target = state.install_path();
  auto place = [temp, target]() -> std::expected<void, std::string> {
    if (auto made = store::ensure_dir(target.parent_path()); !made) {
      return std::unexpected("could not prepare the install dir: " + made.error().message());
    }
    std::error_code ec;
    // Within one file system a rename replaces an existing file in one step: a reader finds the
    // old program or the new one, not half of one. keep() follows only on success, so after a
    // failed rename the temporary file is still removed.
    fs::rename(temp->path(), target, ec);
    if (ec) return std::unexpected("install rename failed: " + ec.message());
    temp->keep();
    return {};
  };
  auto placed = co_await base::run_blocking(std::move(place));
  co_await drop_temp();
  if (!placed) co_return std::unexpected(placed.error());
  co_return target;
}

}  // namespace

// Strips the trailing slashes so that joining with "/" doesn't double them: "h/a//" becomes "h/a",
// and empty text stays empty.
std::string release_base(std::string_view download_base) {
  while (!download_base.empty() && download_base.back() == '/') download_base.remove_suffix(1);
  return std::string(download_base);
}

boost::asio::awaitable<std::expected<std::string, std::string>> fetch_release_file(const ConnectClaudeState& state,
                                                                                   std::string url,
                                                                                   base::CancelSignal cancel,
                                                                                   InstallTimeouts timeouts) {
  auto options = release_send_options(cancel, timeouts.stall, timeouts.release_file);
  auto response = co_await release_get(state, std::move(url), std::move(options));
  if (!response) co_return std::unexpected(response.error());
  auto body = co_await response->body.read_all(kReleaseFileMaxBytes);
  if (!body) {
    // Passing the size limit is worded as a verification failure; other errors are reported as a
    // failed or cancelled download.
    if (body.error().kind == net::ClientErrorKind::too_large) {
      co_return std::unexpected(wrapped("release manifest too large"));
    }
    co_return std::unexpected(request_failure(body.error()));
  }
  co_return std::move(*body);
}

boost::asio::awaitable<std::expected<fs::path, std::string>> install_claude_cli(ConnectClaudeState& state,
                                                                               base::CancelSignal cancel,
                                                                               InstallTimeouts timeouts) {
  // Held to the end of the coroutine, so installs take turns. The probe comes after it: a caller
  // that waited finds the program its predecessor installed and returns without a download.
  auto gate = co_await state.install_gate().lock(cancel);
  if (!gate) co_return std::unexpected("install cancelled");
  const fs::path target = state.install_path();
  auto present = co_await probe_claude_cli_version(target, state.pins().version, state.program_environment());
  if (std::holds_alternative<CliVersionPinned>(present)) {
    state.update([](ClaudeStatus& status) {
      status.install_ok = true;
      status.install_detail.reset();
    });
    co_return target;
  }
  auto result = co_await download_and_install(state, cancel, timeouts);
  state.update([&](ClaudeStatus& status) {
    // The phase is cleared on failure too, otherwise the status would go on showing a download
    // that has ended.
    status.phase.reset();
    if (result) {
      status.install_ok = true;
      status.install_detail.reset();
    } else {
      status.install_ok = false;
      status.last_error = result.error();
    }
  });
  state.publish_connected();
  co_return result;
}

}  // namespace corvanel::providers::connections
