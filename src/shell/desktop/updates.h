#pragma once
// The three update commands without GTK: `update_check` asks the core whether a newer release
// exists and, when the signed feed names the same one, stages it in the `UpdaterSlot`;
// `update_download` fetches and checks the staged package (progress reported to the page);
// `update_install` swaps it in. What the commands need of the shell comes in an `UpdateHost`.
//
//   auto answer = co_await update_check_command(slot, label, host);   // {"offer", "check"}
//   auto version = co_await update_download_command(slot, label, host);
//   auto program = co_await update_install_command(slot, label, host); // then start *program
#include "base/json.h"
#include "shell/updater/updater.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::shell::desktop {

inline constexpr std::string_view kUpdaterLog = "corvanel_shell::updater";
inline constexpr std::string_view kUpdateProgressEvent = "corvanel://update-progress";
inline constexpr std::string_view kOnlyMainUpdates = "only the main window may manage updates";
inline constexpr std::string_view kNoUpdateReady = "No update is ready \u2014 check again.";
inline constexpr std::string_view kNoVerifiedUpdate = "No verified update is ready \u2014 check again.";
inline constexpr std::string_view kAlreadyDownloading = "The update is already downloading.";
inline constexpr std::string_view kDownloadUnverified = "The download didn't pass verification, so nothing was installed.";
inline constexpr std::string_view kDownloadUnfinished =
    "The download didn't finish \u2014 check your connection and try again.";
inline constexpr std::string_view kInstallFailed = "The installer couldn't start \u2014 nothing changed. Try again later.";
inline constexpr std::string_view kInstallCrashed = "The installer couldn't start.";
inline constexpr std::string_view kTurnRunning = "turn_running";

struct VerifiedPackage {
  std::string version;
  std::shared_ptr<const std::string> bytes;
};

// One per process, in memory only; the mutex is held only to copy or change a field.
struct UpdaterSlot {
  std::mutex mutex;
  std::optional<updater::UpdateRecord> staged;
  std::optional<VerifiedPackage> verified;
  bool downloading = false;
};

enum class UpdateOffer { current, manual, install };
std::string serialize_update_offer(UpdateOffer offer);  // its JSON string: "current", ...

// The program's configuration {"updater": {"endpoints": [...], "pubkey": "..."}}: the key
// text, empty when the section or the key is missing or the key is not a text.
std::string updater_public_key(const Json& configuration);

// The server's answer rewritten to speak of this program: `current` = own, `updateAvailable`
// = whether `latest` (leading "v"s dropped, nothing trimmed) is a newer version than own.
Json rebase_update_check(Json reply, std::string_view own);

// Whether the core's session list names a session with a running turn (`busy` true).
bool any_turn_running(const Json& chats);

// {"downloaded", "total", "percent"}: percent = downloaded*100/total (saturating, at most
// 100), null without a total or with a total of 0.
Json progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// Which pieces of one download are reported: a new whole percent, or, without a known size,
// each passing of a multiple of 512 KiB.
class ProgressThrottle {
 public:
  std::optional<Json> piece(std::size_t length, std::optional<std::uint64_t> total);

 private:
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> last_percent_;
};

// What the commands need of the shell.
struct UpdateHost {
  boost::asio::any_io_executor executor;
  // GET of a path on the core the shell talks to within a time limit (core_get_json's answers).
  std::function<boost::asio::awaitable<std::expected<Json, std::string>>(std::string path, std::chrono::seconds limit)>
      get_json;
  bool remote = false;           // the window runs against a remote server
  bool core_registered = false;  // the in-process core's slot holds a core (local mode)
  std::string public_key;        // updater_public_key of the configuration
  // Makes the updater from the configuration with the before-exit hook attached.
  std::function<std::expected<updater::Updater, std::string>()> make_updater;
  // Emits a progress payload to the window "main".
  std::function<void(const Json&)> emit_progress;
  std::string own_version;
};

boost::asio::awaitable<std::expected<Json, std::string>> update_check_command(std::shared_ptr<UpdaterSlot> slot,
                                                                              std::string label, UpdateHost host);
boost::asio::awaitable<std::expected<Json, std::string>> update_download_command(std::shared_ptr<UpdaterSlot> slot,
                                                                                 std::string label, UpdateHost host);
// The program file to start once the install succeeded.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> update_install_command(
    std::shared_ptr<UpdaterSlot> slot, std::string label, UpdateHost host);

}  // namespace corvanel::shell::desktop
