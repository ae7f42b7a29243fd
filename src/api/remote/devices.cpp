#include "api/remote/devices.h"

#include "base/json_write.h"
#include "base/unicode.h"
#include "base/async/runtime.h"
#include "base/crypto.h"
#include "base/ids.h"
#include "base/log.h"
#include "net/http.h"
#include "platform/clock.h"
#include "platform/file_lock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace corvanel::api::remote {
namespace {

constexpr std::string_view kTarget = "corvanel_api::remote::devices";
constexpr std::string_view kTokenPrefix = "cvd_";
constexpr std::size_t kMaxNameChars = 64;
constexpr std::uint64_t kLastSeenIntervalMs = 60'000;

DeviceError invalid_name(std::string message) { return {DeviceError::Kind::invalid_name, std::move(message)}; }

DeviceError unreadable(std::string_view cause) {
  return {DeviceError::Kind::unreadable, "the device list is unreadable: " + std::string(cause)};
}

DeviceError save_failed(std::string_view cause) {
  return {DeviceError::Kind::save_failed, "the device list could not be saved: " + std::string(cause)};
}

bool allowed_name_char(UChar32 c) {
  if (c < 0) return false;  // not UTF-8
  if (c == ' ' || c == '-' || c == '_' || c == '.') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes 64 hex digits of either case; false for any other text.
bool decode_digest(std::string_view hex, std::array<std::uint8_t, 32>& out) {
  if (hex.size() != 64) return false;
  int bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    bad |= (hi | lo) & 0x100;  // -1 has every bit set
    out[i] = static_cast<std::uint8_t>(((hi & 0xf) << 4) | (lo & 0xf));
  }
  return bad == 0;
}

std::string_view as_text(const std::array<std::uint8_t, 32>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::uint64_t system_clock_ms() { return platform::unix_millis_now(); }

}  // namespace

Json DeviceInfo::to_json() const {
  Json row = Json::object();
  row["name"] = name;
  row["createdAt"] = created_at;
  row["lastSeenAt"] = last_seen_at ? Json(*last_seen_at) : Json(nullptr);
  return row;
}

Reply device_error_reply(const DeviceError& error) {
  switch (error.kind) {
    case DeviceError::Kind::invalid_name: return json_error_reply(400, error.message, "invalid_device_name");
    case DeviceError::Kind::exists: return json_error_reply(409, error.message, "device_exists");
    case DeviceError::Kind::unknown: return json_error_reply(404, error.message, "unknown_device");
    case DeviceError::Kind::save_failed:
    case DeviceError::Kind::unreadable: break;
  }
  return json_error_reply(500, error.message);
}

std::expected<std::string, DeviceError> check_device_name(std::string_view raw) {
  std::string_view name = base::trim(raw);
  if (name.empty()) return std::unexpected(invalid_name("a device name is required"));
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  auto length = static_cast<std::int32_t>(name.size());
  std::vector<UChar32> chars;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    chars.push_back(c);
  }
  if (chars.size() > kMaxNameChars) {
    return std::unexpected(invalid_name("a device name is at most " + std::to_string(kMaxNameChars) + " characters"));
  }
  if (!std::ranges::all_of(chars, allowed_name_char)) {
    return std::unexpected(invalid_name("a device name may use letters, digits, spaces, '-', '_' and '.'"));
  }
  return std::string(name);
}

std::string token_sha256_hex(std::string_view token) { return base::sha256_hex(token); }

bool is_device_token_shaped(std::string_view token) {
  return token.size() == kTokenPrefix.size() + 64 && token.starts_with(kTokenPrefix) &&
         std::ranges::all_of(token.substr(kTokenPrefix.size()), [](char c) { return hex_value(c) >= 0; });
}

DeviceStore::DeviceStore(std::filesystem::path file, MillisClock clock)
    : path_(std::move(file)), clock_(std::move(clock)) {}

std::filesystem::path DeviceStore::lock_path() const {
  auto lock = path_;
  lock += ".lock";
  return lock;
}

// The inode and change time are part of the stamp: an atomic replace by a file of the same
// size within one clock tick changes nothing else, and a revoked token must not keep working.
DeviceStore::FileStamp DeviceStore::stamp_of(const std::filesystem::path& path) {
  struct stat st{};
  FileStamp stamp;
  if (::stat(path.c_str(), &st) != 0) {
    stamp.state = FileStamp::State::absent;
    return stamp;
  }
  stamp.state = FileStamp::State::present;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  stamp.ctime_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
  return stamp;
}

std::expected<void, DeviceError> DeviceStore::load_locked(bool force) {
  FileStamp now = stamp_of(path_);
  if (!force && stamp_.state != FileStamp::State::never_read && now == stamp_) return {};
  auto file = store::read_devices_file(path_);
  if (!file) return std::unexpected(unreadable(file.error()));
  end_streams_not_in(file->devices);
  devices_ = std::move(file->devices);
  stamp_ = now;
  return {};
}

void DeviceStore::end_streams_not_in(const std::vector<store::DeviceRecord>& devices) {
  std::set<std::pair<std::string_view, std::string_view>> valid;
  for (const auto& d : devices) valid.emplace(d.name, d.token_sha256);
  std::vector<base::CancelSignal> ended;
  {
    std::lock_guard streams(stream_mutex_);
    for (auto it = stream_signals_.begin(); it != stream_signals_.end();) {
      if (valid.contains({it->first, it->second.token_sha256})) {
        ++it;
        continue;
      }
      log::info(kTarget, "remote device no longer valid; ending its streams device={}", it->first);
      ended.push_back(std::move(it->second.signal));
      it = stream_signals_.erase(it);
    }
  }
  for (auto& signal : ended) signal.cancel();
}

std::expected<void, DeviceError> DeviceStore::commit_locked(std::vector<store::DeviceRecord> previous) {
  auto saved = store::save_devices_file(path_, store::DevicesFile{devices_});
  if (!saved) {
    devices_ = std::move(previous);
    stamp_ = FileStamp{};
    return std::unexpected(save_failed(saved.error().message));
  }
  stamp_ = stamp_of(path_);
  return {};
}

std::expected<RegisteredDevice, DeviceError> DeviceStore::register_device(std::string_view raw_name) {
  auto name = check_device_name(raw_name);
  if (!name) return std::unexpected(name.error());
  auto file_lock = platform::lock_exclusive(lock_path());
  if (!file_lock) return std::unexpected(save_failed(lock_path().string() + ": " + file_lock.error().message()));
  std::lock_guard guard(mutex_);
  if (auto loaded = load_locked(true); !loaded) return std::unexpected(loaded.error());
  if (std::ranges::any_of(devices_, [&](const auto& d) { return net::iequals_ascii(d.name, *name); })) {
    return std::unexpected(
        DeviceError{DeviceError::Kind::exists, "a device named " + base::encode_json_compact(Json(std::string(*name))) + " already exists"});
  }
  std::string token = std::string(kTokenPrefix) + base::random_hex_token();
  auto previous = devices_;
  devices_.push_back({*name, token_sha256_hex(token), base::format_iso_timestamp(clock_()), std::nullopt});
  if (auto saved = commit_locked(std::move(previous)); !saved) return std::unexpected(saved.error());
  return RegisteredDevice{*name, std::move(token)};
}

std::expected<std::vector<DeviceInfo>, DeviceError> DeviceStore::list_devices() {
  std::lock_guard guard(mutex_);
  if (auto loaded = load_locked(false); !loaded) return std::unexpected(loaded.error());
  std::vector<DeviceInfo> rows;
  rows.reserve(devices_.size());
  for (const auto& d : devices_) rows.push_back({d.name, d.created_at, d.last_seen_at});
  return rows;
}

std::expected<std::string, DeviceError> DeviceStore::revoke_device_token(std::string_view raw_name) {
  std::string name(base::trim(raw_name));
  store::DeviceRecord removed;
  {
    auto file_lock = platform::lock_exclusive(lock_path());
    if (!file_lock) return std::unexpected(save_failed(lock_path().string() + ": " + file_lock.error().message()));
    std::lock_guard guard(mutex_);
    if (auto loaded = load_locked(true); !loaded) return std::unexpected(loaded.error());
    auto it = std::ranges::find_if(devices_, [&](const auto& d) { return net::iequals_ascii(d.name, name); });
    if (it == devices_.end()) {
      return std::unexpected(DeviceError{DeviceError::Kind::unknown, "no device named " + base::encode_json_compact(Json(std::string(name)))});
    }
    auto previous = devices_;
    removed = std::move(*it);
    devices_.erase(it);
    if (auto saved = commit_locked(std::move(previous)); !saved) return std::unexpected(saved.error());
  }
  std::optional<base::CancelSignal> ended;
  {
    std::lock_guard streams(stream_mutex_);
    if (auto it = stream_signals_.find(removed.name); it != stream_signals_.end()) {
      ended = std::move(it->second.signal);
      stream_signals_.erase(it);
    }
  }
  if (ended) ended->cancel();
  return removed.name;
}

// Compares the digest with every record, always to the end of the list, so the time does not
// tell whether or where a record matched.
std::optional<std::size_t> DeviceStore::find_by_digest_locked(const std::array<std::uint8_t, 32>& digest) const {
  const std::size_t none = devices_.size();
  std::size_t found = none;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    std::array<std::uint8_t, 32> stored{};
    bool decoded = decode_digest(devices_[i].token_sha256, stored);
    bool equal = base::constant_time_eq(as_text(stored), as_text(digest)) & decoded;
    std::size_t first = static_cast<std::size_t>(equal & (found == none));
    found = first * i + (1 - first) * found;
  }
  if (found == none) return std::nullopt;
  return found;
}

std::optional<VerifiedDevice> DeviceStore::verify_device_token(std::string_view token) {
  if (!is_device_token_shaped(token)) return std::nullopt;
  auto digest = base::sha256(token);
  std::lock_guard guard(mutex_);
  if (auto loaded = load_locked(false); !loaded) {
    log::warn(kTarget, "remote device list unreadable; refusing device tokens error={}", loaded.error().message);
    return std::nullopt;
  }
  auto index = find_by_digest_locked(digest);
  if (!index) return std::nullopt;
  VerifiedDevice device{devices_[*index].name, devices_[*index].token_sha256};

  std::uint64_t now = clock_();
  if (auto it = last_seen_attempts_.find(device.name); it != last_seen_attempts_.end()) {
    std::uint64_t since = now > it->second ? now - it->second : 0;
    if (since < kLastSeenIntervalMs) return device;
  }
  auto file_lock = platform::try_lock_exclusive(lock_path());
  if (!file_lock) {
    if (file_lock.error() == std::errc::resource_unavailable_try_again) return device;  // another writer
    last_seen_attempts_[device.name] = now;
    log::warn(kTarget, "could not record a device's last-seen time error={}: {} device={}", lock_path().string(),
              file_lock.error().message(), device.name);
    return device;
  }
  last_seen_attempts_[device.name] = now;
  // Another process may have revoked the device since the first read.
  if (!load_locked(true)) return std::nullopt;
  auto it = std::ranges::find_if(devices_, [&](const auto& d) {
    return d.name == device.name && d.token_sha256 == device.token_sha256;
  });
  if (it == devices_.end()) return std::nullopt;
  auto previous = devices_;
  it->last_seen_at = base::format_iso_timestamp(now);
  if (auto saved = commit_locked(std::move(previous)); !saved) {
    log::warn(kTarget, "could not record a device's last-seen time error={} device={}", saved.error().message,
              device.name);
  }
  return device;
}

base::CancelSignal DeviceStore::stream_signal_for_device(const VerifiedDevice& device) {
  std::lock_guard guard(mutex_);
  bool listed = std::ranges::any_of(devices_, [&](const auto& d) {
    return d.name == device.name && d.token_sha256 == device.token_sha256;
  });
  if (!listed) {
    base::CancelSignal ended;
    ended.cancel();
    return ended;
  }
  std::optional<base::CancelSignal> replaced;
  base::CancelSignal signal;
  {
    std::lock_guard streams(stream_mutex_);
    auto it = stream_signals_.find(device.name);
    if (it != stream_signals_.end() && it->second.token_sha256 == device.token_sha256) return it->second.signal;
    if (it != stream_signals_.end()) replaced = std::move(it->second.signal);
    stream_signals_.insert_or_assign(device.name, StreamEntry{device.token_sha256, signal});
  }
  if (replaced) replaced->cancel();
  return signal;
}

void DeviceStore::recheck_device_streams() {
  std::expected<void, DeviceError> loaded;
  {
    std::lock_guard guard(mutex_);
    loaded = load_locked(false);
  }
  if (loaded) return;
  log::warn(kTarget, "remote device list unreadable; ending every device stream error={}", loaded.error().message);
  std::map<std::string, StreamEntry> ended;
  {
    std::lock_guard streams(stream_mutex_);
    ended.swap(stream_signals_);
  }
  for (auto& [name, entry] : ended) entry.signal.cancel();
}

std::shared_ptr<DeviceStore> open_device_store(const std::filesystem::path& data_dir) {
  return std::make_shared<DeviceStore>(data_dir / "remote-devices.json", system_clock_ms);
}

std::shared_ptr<DeviceStore> open_device_store_with_clock(std::filesystem::path file, MillisClock clock) {
  return std::make_shared<DeviceStore>(std::move(file), std::move(clock));
}

boost::asio::awaitable<void> watch_device_list(std::weak_ptr<DeviceStore> weak,
                                               std::chrono::steady_clock::duration period) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    auto store = weak.lock();
    if (!store) co_return;
    // The strong reference stays in this frame; the function object only borrows it.
    auto recheck = [raw = store.get()] { raw->recheck_device_streams(); };
    co_await base::run_blocking(recheck);
    store.reset();
    // Missed ticks are not made up: the next one comes a period from now.
    next += period;
    if (auto now = Clock::now(); next <= now) next = now + period;
  }
}

}  // namespace corvanel::api::remote
