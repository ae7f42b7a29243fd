#pragma once
// The desktop program's updater: reads the signed release feed, downloads the package it names
// and accepts it only when its minisign signature verifies with the configured key and names
// the announced version, and installs it by unpacking it beside the program folder and
// swapping it in.
//
// The signed feed is the release feed whose entry for this platform carries "url" (the
// package, a ZIP of the program folder) and "signature" (the base64 of its minisign signature
// file). Feed and package are fetched with a connect time-out, a size cap and a stall
// time-out, so a slow or endless peer neither hangs the download nor fills memory.
//
//   auto updater = Updater::create(settings, [&] { stop_core(); });
//   auto found = co_await updater->check(executor);           // none: nothing newer
//   auto bytes = co_await download_update(executor, **found, on_piece);
//   auto installed = install_update(**found, *bytes);       // blocking; then start the program
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::shell::updater {

struct UpdaterSettings {
  std::string feed_url;    // http(s); the signed release feed
  std::string public_key;  // base64 of the minisign key file (comment line, key line)
  std::string current_version;
  // The running program's file; an install swaps the folder that holds it.
  std::filesystem::path program_file;
  std::filesystem::path extra_ca_file;  // PEM trusted besides the system roots (tests)
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  // A peer that sends nothing for this long ends the download, however long the whole takes.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds feed_timeout = std::chrono::seconds(10);
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
};

struct UpdaterState;

// A release newer than the program, as the signed feed names it.
struct UpdateRecord {
  std::string version;  // as written in the feed
  std::string package_url;
  std::string signature;  // the signature file's text
  std::shared_ptr<const UpdaterState> updater;  // its settings, key and before-exit hook
};

class Updater {
 public:
  // Fails when the key is not a minisign Ed25519 key or no feed is configured.
  static std::expected<Updater, std::string> create(UpdaterSettings settings, std::function<void()> before_exit);

  // None when the feed names no release newer than the current version. Failures: the feed
  // unreachable or unreadable, no package or no signature for this platform.
  boost::asio::awaitable<std::expected<std::optional<UpdateRecord>, std::string>> check(
      boost::asio::any_io_executor executor) const;

 private:
  explicit Updater(std::shared_ptr<const UpdaterState> state) : state_(std::move(state)) {}
  std::shared_ptr<const UpdaterState> state_;
};

struct DownloadFailure {
  enum class Kind { signature, transfer };
  Kind kind;
  std::string text;
};

// Called for every piece of the package received: its length and the announced size.
using PieceCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// The package bytes, checked against the record's signature as they arrive.
boost::asio::awaitable<std::expected<std::string, DownloadFailure>> download_update(
    boost::asio::any_io_executor executor, UpdateRecord record, PieceCallback on_piece);

// Blocking: unpacks the verified package beside the program folder and swaps it in (a failure
// on the way leaves the old program folder in place and nothing stopped), then calls the
// before-exit hook. Answers the program file to start: the new program at the old one's path.
std::expected<std::filesystem::path, std::string> install_update(const UpdateRecord& record, std::string_view package);

// Removes the folder an earlier install moved aside ("<program folder>.old"), if any.
void remove_previous_program_folder(const std::filesystem::path& program_file);

}  // namespace corvanel::shell::updater
