/*
 * Carries an update through check, download and install, with an UpdaterSlot as the only state
 * shared between the three commands. A check fills `staged`, a download copies that record and
 * fills `verified`, and an install goes ahead only while both name the same version. The slot's
 * mutex is taken for short blocks and released before every co_await, so a check may run while a
 * download is under way; the version comparisons are what keep the two fields consistent. The
 * small JSON helpers read replies leniently: a missing or mistyped field counts as "no".
 */
#include "shell/desktop/updates.h"

#include "base/async/runtime.h"
#include "base/log.h"
#include "shell/desktop/remote_link.h"
#include "providers/connections/release_manifest.h"
#include "shell/updater/release_version.h"

#include <limits>

namespace corvanel::shell::desktop {
namespace {

constexpr std::uint64_t kUnsizedProgressStep = 524288;
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// The version with its leading lower-case "v"s dropped and nothing else trimmed; none when
// it does not read as a semantic version.
std::optional<providers::connections::SemVer> strict_release_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  // Refusing blanks here makes the outcome independent of any trimming in the parser. "vv1.2.0"
  // goes on as "1.2.0", while "v 1.2.0" starts with a space once the "v" is dropped and gives
  // none.
  if (text.empty() || text.front() == ' ' || text.back() == ' ' || text.find_first_of("\t\r\n") != std::string_view::npos)
    return std::nullopt;
  return providers::connections::parse_release_version(text);
}

// Comparing with kMaxCount - a avoids the wrap that testing a + b would suffer. With a = kMaxCount
// - 1 and b = 2, 2 > 1 holds and the result is kMaxCount.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMaxCount - a ? kMaxCount : a + b; }

// Only a real JSON true counts; the text "true" or the number 1 does not.
bool offers_update(const Json& reply) {
  const Json* available = reply.is_object() ? find_member(reply, "updateAvailable") : nullptr;
  return available != nullptr && available->is_boolean() && available->get<bool>();
}

std::string announced_version(const Json& reply) {
  const Json* latest = reply.is_object() ? find_member(reply, "latest") : nullptr;
  return latest && latest->is_string() ? latest->get<std::string>() : std::string();
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Steps 5.2 to 5.5 of the check: the signed feed decides between "install" and "manual".
boost::asio::awaitable<UpdateOffer> consult_signed_feed(UpdaterSlot& slot, const Json& reply, const UpdateHost& host) {
  // The reference parameters stay valid across the awaits below because update_check_command
  // awaits this call directly, and its own frame holds the slot pointer, the reply and the host.
  const auto announced = announced_version(reply);
  // An unset make_updater becomes an ordinary error, so it takes the same download-link path as a
  // failed one.
  auto updater = host.make_updater ? host.make_updater() : std::unexpected(std::string("no updater"));
  if (!updater) {
    log::warn(kUpdaterLog, "the signed updater could not use the release feed; download link only error={}", updater.error());
    co_return UpdateOffer::manual;
  }
  auto found = co_await updater->check(host.executor);
  if (!found) {
    log::warn(kUpdaterLog, "the signed updater could not use the release feed; download link only error={}", found.error());
    co_return UpdateOffer::manual;
  }
  // The core announced a release but the feed offers none, so there is nothing to stage and the
  // link remains.
  if (!*found) co_return UpdateOffer::manual;
  auto& record = **found;
  if (!updater::same_release_version(record.version, announced)) {
    log::warn(kUpdaterLog, "updater manifest and update check disagree; not staging updater={} feed={}", record.version,
              announced);
    co_return UpdateOffer::manual;
  }
  // Locked only after the last co_await, so the mutex is never held while the coroutine is
  // suspended.
  std::lock_guard hold(slot.mutex);
  // A package already verified for this same version is kept, so checking again doesn't force a
  // second download; one for another version is dropped.
  if (slot.verified && !updater::same_release_version(slot.verified->version, record.version)) slot.verified.reset();
  slot.staged = std::move(record);
  co_return UpdateOffer::install;
}

}  // namespace

std::string serialize_update_offer(UpdateOffer offer) {
  switch (offer) {
    case UpdateOffer::current: return "current";
    case UpdateOffer::manual: return "manual";
    case UpdateOffer::install: return "install";
  }
  // Reached only by a value outside the enumerators, which then reads as no offer.
  return "current";
}

// An empty result makes update_check_command offer "manual" without building an updater.
std::string updater_public_key(const Json& configuration) {
  const Json* section = configuration.is_object() ? find_member(configuration, "updater") : nullptr;
  const Json* key = section && section->is_object() ? find_member(*section, "pubkey") : nullptr;
  return key && key->is_string() ? key->get<std::string>() : std::string();
}

// Both versions must parse, or the answer is "no update". With `latest` "v1.10.0" and own "1.9.2"
// the versions are compared as versions, not as text, so `updateAvailable` is true. Other keys of
// the reply pass through, and a reply that isn't an object is replaced by an empty one.
Json rebase_update_check(Json reply, std::string_view own) {
  if (!reply.is_object()) reply = Json::object();
  const Json* latest = find_member(reply, "latest");
  const auto latest_version = strict_release_version(latest && latest->is_string() ? latest->get<std::string>() : "");
  const auto own_version = strict_release_version(own);
  const bool newer = latest_version && own_version &&
                     providers::connections::compare_versions(*latest_version, *own_version) > 0;
  reply["current"] = std::string(own);
  reply["updateAvailable"] = newer;
  return reply;
}

bool any_turn_running(const Json& chats) {
  const Json* list = chats.is_object() ? find_member(chats, "chats") : nullptr;
  // A reply without a `chats` array counts as nothing running, and entries without a boolean
  // `busy` are passed over.
  if (list == nullptr || !list->is_array()) return false;
  for (const auto& chat : *list) {
    const Json* busy = chat.is_object() ? find_member(chat, "busy") : nullptr;
    if (busy && busy->is_boolean() && busy->get<bool>()) return true;
  }
  return false;
}

Json progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  Json payload = Json::object();
  payload["downloaded"] = downloaded;
  payload["total"] = total ? Json(*total) : Json(nullptr);
  if (total && *total > 0) {
    // Saturates before multiplying, as downloaded * 100 could wrap. 150 of 200 gives 15000 / 200 =
    // 75; the cap of 100 covers a download that runs past its stated total.
    const std::uint64_t scaled = downloaded > kMaxCount / 100 ? kMaxCount : downloaded * 100;
    payload["percent"] = std::min<std::uint64_t>(scaled / *total, 100);
  } else {
    payload["percent"] = nullptr;
  }
  return payload;
}

// `length` is the size of this piece alone; the running sum is kept here, so every piece must be
// passed in exactly once, reported or not.
std::optional<Json> ProgressThrottle::piece(std::size_t length, std::optional<std::uint64_t> total) {
  const std::uint64_t before = received_;
  received_ = saturating_add(received_, length);
  Json payload = progress_payload(received_, total);
  const Json& percent = payload["percent"];
  if (!percent.is_null()) {
    const auto now = percent.get<std::uint64_t>();
    // An empty last_percent_ differs from 0, so the first piece is reported even at 0 percent.
    // With a total of 1000 and pieces of 4 bytes, 4 reports 0, 8 stays silent and 12 reports 1.
    if (last_percent_ == now) return std::nullopt;
    last_percent_ = now;
    return payload;
  }
  // Compares which 512 KiB block the sum was in before and after. Going from 500000 to 530000
  // changes 0 to 1 and reports; a piece that crosses several multiples still gives one payload.
  if (before / kUnsizedProgressStep == received_ / kUnsizedProgressStep) return std::nullopt;
  // Forgetting the percent means the next piece with a known total is reported whatever its value.
  last_percent_.reset();
  return payload;
}

boost::asio::awaitable<std::expected<Json, std::string>> update_check_command(std::shared_ptr<UpdaterSlot> slot,
                                                                              std::string label, UpdateHost host) {
  // Each command tests the label first, so another window is refused before any request is made or
  // the slot is touched.
  if (label != "main") co_return std::unexpected(std::string(kOnlyMainUpdates));
  auto reply = co_await host.get_json("/api/updates/check", kUpdateCheckWait);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A remote core answers about its own version, not this program's. The rewrite must come before
  // offers_update, which reads the flag it replaces.
  if (host.remote) *reply = rebase_update_check(std::move(*reply), host.own_version);

  UpdateOffer offer = UpdateOffer::current;
  if (offers_update(*reply)) {
    if (is_blank(host.public_key))
      offer = UpdateOffer::manual;
    else
      offer = co_await consult_signed_feed(*slot, *reply, host);
  }
  // Any other outcome clears `staged`, so a later download or install can't act on an earlier
  // check's release. `verified` stays, but it can't be installed without a staged record. When the
  // request itself failed, this point isn't reached and the slot is unchanged.
  if (offer != UpdateOffer::install) {
    std::lock_guard hold(slot->mutex);
    slot->staged.reset();
  }
  Json answer = Json::object();
  answer["offer"] = serialize_update_offer(offer);
  answer["check"] = std::move(*reply);
  co_return answer;
}

boost::asio::awaitable<std::expected<Json, std::string>> update_download_command(std::shared_ptr<UpdaterSlot> slot,
                                                                                 std::string label, UpdateHost host) {
  if (label != "main") co_return std::unexpected(std::string(kOnlyMainUpdates));
  std::optional<updater::UpdateRecord> record;
  {
    std::lock_guard hold(slot->mutex);
    if (!slot->staged) co_return std::unexpected(std::string(kNoUpdateReady));
    // The download works from its own copy, so a check may replace `staged` meanwhile without a
    // lock being held over the transfer.
    record = slot->staged;
    // A package already verified for this version answers at once, with no new transfer and even
    // while `downloading` is set.
    if (slot->verified && updater::same_release_version(slot->verified->version, record->version)) {
      Json answer = Json::object();
      answer["version"] = record->version;
      co_return answer;
    }
    if (slot->downloading) co_return std::unexpected(std::string(kAlreadyDownloading));
    // Set under the same lock as the test above, so two calls can't both start a transfer.
    slot->downloading = true;
  }

  // Shared ownership lets every copy of the callback count into one throttle and keeps it alive as
  // long as the callback.
  auto throttle = std::make_shared<ProgressThrottle>();
  auto emit = host.emit_progress;
  updater::PieceCallback on_piece = [throttle, emit](std::size_t length, std::optional<std::uint64_t> total) {
    if (auto payload = throttle->piece(length, total); payload && emit) emit(*payload);
  };
  std::expected<std::string, updater::DownloadFailure> package =
      std::unexpected(updater::DownloadFailure{updater::DownloadFailure::Kind::transfer, "the download did not run"});
  try {
    package = co_await updater::download_update(host.executor, *record, std::move(on_piece));
  } catch (...) {
    // Without this reset an exception would leave `downloading` set, and later downloads would be
    // refused with kAlreadyDownloading.
    std::lock_guard hold(slot->mutex);
    slot->downloading = false;
    throw;
  }

  std::unique_lock hold(slot->mutex);
  // Cleared before the result is looked at, so a failed download can be tried again.
  slot->downloading = false;
  if (!package) {
    hold.unlock();
    log::warn(kUpdaterLog, "update download/verification failed error={} version={}", package.error().text, record->version);
    co_return std::unexpected(std::string(package.error().kind == updater::DownloadFailure::Kind::signature
                                              ? kDownloadUnverified
                                              : kDownloadUnfinished));
  }
  // Labelled with the version actually fetched, not with what is staged now. If 1.4.0 was
  // downloading while a check staged 1.5.0, install finds the two differ and answers
  // kNoVerifiedUpdate until 1.5.0 is downloaded.
  slot->verified = VerifiedPackage{record->version, std::make_shared<const std::string>(std::move(*package))};
  hold.unlock();
  Json answer = Json::object();
  answer["version"] = record->version;
  co_return answer;
}

boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> update_install_command(
    std::shared_ptr<UpdaterSlot> slot, std::string label, UpdateHost host) {
  if (label != "main") co_return std::unexpected(std::string(kOnlyMainUpdates));
  // The request comes before the lock because it suspends. A failed request stops the install too;
  // in remote mode the question isn't asked.
  if (!host.remote) {
    auto chats = co_await host.get_json("/api/chats", kCoreRequestTimeout);
    if (!chats) co_return std::unexpected(std::move(chats.error()));
    if (any_turn_running(*chats)) co_return std::unexpected(std::string(kTurnRunning));
  }
  std::optional<updater::UpdateRecord> record;
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard hold(slot->mutex);
    if (!slot->staged || !slot->verified ||
        !updater::same_release_version(slot->verified->version, slot->staged->version))
      co_return std::unexpected(std::string(kNoVerifiedUpdate));
    record = slot->staged;
    // Shares the package rather than copying it, and keeps the bytes alive if a check resets
    // `verified` during the install.
    bytes = slot->verified->bytes;
  }
  if (!host.remote && !host.core_registered) co_return std::unexpected(std::string(kShuttingDown));
  log::info(kUpdaterLog, "installing update version={}", record->version);
  // Captures copies, not references, so the job owns what it needs while it runs through
  // run_blocking.
  auto install = [record = *record, bytes] { return updater::install_update(record, *bytes); };
  std::expected<std::filesystem::path, std::string> installed = std::unexpected(std::string());
  try {
    installed = co_await base::run_blocking(std::move(install));
  } catch (...) {
    // An exception leaves the extent of the work unknown, so this message, unlike kInstallFailed,
    // doesn't say that nothing changed.
    co_return std::unexpected(std::string(kInstallCrashed));
  }
  if (!installed) {
    log::warn(kUpdaterLog, "update install failed error={}", installed.error());
    co_return std::unexpected(std::string(kInstallFailed));
  }
  co_return std::move(*installed);
}

}  // namespace corvanel::shell::desktop
