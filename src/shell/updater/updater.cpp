/*
 * Takes an update from feed to installed folder in three steps that the caller runs in order.
 * Updater::check() fetches the feed and wraps a newer release in an UpdateRecord,
 * download_update() collects the package and returns it only once its signature verifies, and
 * install_update() unpacks it beside the program and swaps the folders. The record carries the
 * shared UpdaterState, so the later steps use the same settings and key as the check.
 * remove_previous_program_folder() clears the old folder that a swap leaves behind.
 */
#include "shell/updater/updater.h"

#include "base/crypto.h"
#include "net/client.h"
#include "net/http_text.h"
#include "platform/target.h"
#include "providers/connections/release_manifest.h"
#include "providers/connections/update_check.h"
#include "shell/updater/minisign.h"
#include "shell/updater/package.h"
#include "shell/updater/update_offer.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace corvanel::shell::updater {

// Created once by Updater::create() and shared with every record that check() hands out.
struct UpdaterState {
  UpdaterSettings settings;
  MinisignPublicKey key;
  std::function<void()> before_exit;
};

namespace {

namespace connections = providers::connections;

constexpr int kPackageRedirects = 5;

// The whole value must be one decimal number that fits 64 bits: "1024" gives 1024, while "", "12a"
// and an overflowing number count as no announced size, not as a failed download.
std::optional<std::uint64_t> announced_size(const net::ClientHeaders& headers) {
  auto value = headers.get("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), size);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return size;
}

// The kind lets a caller tell a download that did not complete from one that arrived but was not
// accepted.
DownloadFailure transfer_failure(std::string text) { return {DownloadFailure::Kind::transfer, std::move(text)}; }
DownloadFailure signature_failure(std::string text) { return {DownloadFailure::Kind::signature, std::move(text)}; }

// Folders a package manager owns: an update never replaces one of them.
bool is_system_program_folder(const std::filesystem::path& folder) {
  static constexpr std::array<std::string_view, 7> kSystem{"/",        "/bin",           "/sbin",          "/usr/bin",
                                                           "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"};
  // Normalizing works on the text alone and does not resolve links. "/usr//bin/." becomes
  // "/usr/bin/", which is why the loop also compares with a final slash. Folders below these, such
  // as "/usr/bin/app", do not match.
  const auto text = folder.lexically_normal().string();
  for (auto system : kSystem)
    if (text == system || text == std::string(system) + "/") return true;
  return false;
}

// A failure can leave a partly written file; install_update() deletes it.
std::expected<void, std::string> write_package_file(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string("cannot write the package: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // Read before close(), which may change errno.
      const std::string cause = std::strerror(errno);
      ::close(fd);
      return std::unexpected("cannot write the package: " + cause);
    }
    done += static_cast<std::size_t>(written);
  }
  if (::close(fd) != 0) return std::unexpected(std::string("cannot write the package: ") + std::strerror(errno));
  return {};
}

}  // namespace

// The key is decoded here, so a bad key setting fails at creation and not after a download.
std::expected<Updater, std::string> Updater::create(UpdaterSettings settings, std::function<void()> before_exit) {
  if (settings.feed_url.empty()) return std::unexpected("no signed release feed is configured");
  auto key = decode_minisign_public_key_setting(settings.public_key);
  if (!key) return std::unexpected(key.error());
  auto state = std::make_shared<UpdaterState>(UpdaterState{std::move(settings), *key, std::move(before_exit)});
  return Updater(std::move(state));
}

// Three outcomes: an error, an empty optional when nothing is newer, or a record. The coroutine
// reads `state_` through `this` after it resumes, so the Updater must live until it ends.
boost::asio::awaitable<std::expected<std::optional<UpdateRecord>, std::string>> Updater::check(
    boost::asio::any_io_executor executor) const {
  connections::FeedFetchOptions options;
  options.extra_ca_file = state_->settings.extra_ca_file;
  auto feed = co_await connections::fetch_release_feed(std::move(executor), state_->settings.feed_url, options);
  if (!feed) co_return std::unexpected(std::move(feed.error().message));
  auto offer = read_update_offer(*feed, state_->settings.current_version);
  if (!offer) co_return std::unexpected(std::move(offer.error()));
  if (!*offer) co_return std::optional<UpdateRecord>();
  UpdateRecord record{std::move((*offer)->version), std::move((*offer)->package_url), std::move((*offer)->signature),
                      state_};
  co_return std::optional<UpdateRecord>(std::move(record));
}

// The record is taken by value, so it lives in the coroutine across each suspension and keeps the
// `settings` reference below valid.
boost::asio::awaitable<std::expected<std::string, DownloadFailure>> download_update(
    boost::asio::any_io_executor executor, UpdateRecord record, PieceCallback on_piece) {
  const auto& settings = record.updater->settings;
  net::ClientOptions client_options;
  client_options.connect_timeout = settings.connect_timeout;
  client_options.stall_timeout = settings.stall_timeout;
  client_options.extra_ca_file = settings.extra_ca_file;
  auto client = net::HttpClient::create(std::move(executor), std::move(client_options));
  if (!client) co_return std::unexpected(transfer_failure("cannot start a network client: " + client.error().text()));

  // Read as the client reads it, scheme lower-cased: "HTTPS://" is as secure as "https://".
  const auto package_address = net::Url::parse(record.package_url);
  const bool secure = package_address && package_address->scheme() == "https";
  net::RedirectPolicy redirects;
  redirects.max_hops = kPackageRedirects;
  // Holds only a download that began on https to https; the flag is copied into the check, which
  // refuses the hop.
  redirects.check = [secure](const net::Url& target) -> std::expected<void, std::string> {
    if (secure && target.scheme() != "https") return std::unexpected(std::string("the package moved off https"));
    return {};
  };
  net::SendOptions send;
  send.max_body_bytes = static_cast<std::size_t>(settings.max_package_bytes);
  send.redirects = std::move(redirects);
  net::ClientRequest request("GET", record.package_url);
  auto response = co_await client->send(std::move(request), std::move(send));
  if (!response) co_return std::unexpected(transfer_failure("the package is unreachable: " + response.error().text()));
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(transfer_failure("the package server answered " + std::to_string(response->status) + " " +
                                               std::string(net::status_reason(response->status))));
  const auto total = announced_size(response->headers);
  // Refuses by the announced size before any of the body is read here. The header may be absent,
  // so the same limit is also given to the client above.
  if (total && *total > settings.max_package_bytes)
    co_return std::unexpected(transfer_failure("the package is larger than " + std::to_string(settings.max_package_bytes) +
                                               " bytes"));

  PackageSignatureCheck check(record.updater->key);
  std::string package;
  // Reserved only after the limit test, so the header cannot ask for more memory than the settings
  // allow.
  if (total) package.reserve(static_cast<std::size_t>(*total));
  for (;;) {
    auto piece = co_await response->body.read_some();
    if (!piece) co_return std::unexpected(transfer_failure("the download broke off: " + piece.error().text()));
    // The outer result is a broken transfer, the empty inner one the end of the body.
    if (!*piece) break;
    // The same bytes go to the check and into `package`, so what is returned is exactly what was
    // judged.
    check.update(**piece);
    package += **piece;
    // Receives this piece's size, not a running sum, and no total when none was announced. It runs
    // before the signature is judged, so it can report progress but not success.
    if (on_piece) on_piece((*piece)->size(), total);
  }
  auto verified = check.finish(record.signature, record.version);
  if (!verified) co_return std::unexpected(signature_failure(std::move(verified.error())));
  co_return package;
}

// Expects bytes that download_update() returned, since no signature is checked here. Until the
// swap the program folder stays untouched, and the failures before it remove what they wrote.
std::expected<std::filesystem::path, std::string> install_update(const UpdateRecord& record, std::string_view package) {
  const auto& state = *record.updater;
  const auto program_file = state.settings.program_file;
  const auto program_dir = program_file.parent_path();
  // A bare "app" has no folder and "bin/app" has a folder without a parent; both are refused, as
  // the work files need a place beside the program folder.
  if (program_file.empty() || program_dir.empty() || !program_dir.has_parent_path())
    return std::unexpected("the program's folder is unknown");
  if (is_system_program_folder(program_dir))
    return std::unexpected("the program lives in a system folder " + program_dir.string() +
                           "; its package manager updates it");
  const auto parent = program_dir.parent_path();
  // For "/opt/tool/app" the files are "/opt/.tool-update.zip" and "/opt/.tool-update". Sharing the
  // program folder's parent normally keeps them on one file system, which the renames need.
  const std::string name = "." + program_dir.filename().string() + "-update";
  const auto zip_file = parent / (name + ".zip");
  const auto unpacked_dir = parent / name;
  std::error_code ec;
  // Needed because unpack_package() refuses a destination that exists.
  std::filesystem::remove_all(unpacked_dir, ec);  // a stale one of an earlier try

  if (auto written = write_package_file(zip_file, package); !written) {
    std::filesystem::remove(zip_file, ec);
    return std::unexpected(written.error());
  }
  auto unpacked = unpack_package(zip_file, unpacked_dir);
  // Removed before the result is looked at, so the ZIP goes on success and failure alike.
  std::filesystem::remove(zip_file, ec);
  if (!unpacked) return std::unexpected(unpacked.error());
  const auto new_program = *unpacked / program_file.filename();
  // Checked before the swap, while the running program's folder is still in place. The execute bit
  // comes from the ZIP's Unix mode, so a package without such modes fails here.
  if (!std::filesystem::is_regular_file(new_program, ec) || ::access(new_program.c_str(), X_OK) != 0) {
    std::filesystem::remove_all(*unpacked, ec);
    return std::unexpected("the package holds no program " + program_file.filename().string());
  }
  if (auto swapped = swap_in_program_folder(*unpacked, program_dir); !swapped) {
    std::filesystem::remove_all(*unpacked, ec);
    return std::unexpected(swapped.error());
  }
  // Called only once the new folder is in place. The returned path is the old one, but it now
  // names the new program.
  if (state.before_exit) state.before_exit();
  return program_file;
}

// Errors are ignored: a folder that cannot be removed now is tried again by the next swap, which
// does report the failure.
void remove_previous_program_folder(const std::filesystem::path& program_file) {
  const auto program_dir = program_file.parent_path();
  if (program_dir.empty() || is_system_program_folder(program_dir)) return;
  auto aside = program_dir;
  aside += ".old";
  std::error_code ec;
  // The status is taken without following links, so a link named "<program_dir>.old" is left
  // alone.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(aside, ec))) std::filesystem::remove_all(aside, ec);
}

}  // namespace corvanel::shell::updater
