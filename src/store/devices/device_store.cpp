#include "store/devices/device_store.h"

#include "base/crypto.h"
#include "base/ids.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/random.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <sys/stat.h>

#include <algorithm>

namespace corvanel::store {
namespace {

constexpr std::string_view kDeviceStoreLog = "corvanel_store::devices";
constexpr std::string_view kTokenPrefix = "cvd_";
constexpr std::size_t kMaxNameChars = 64;
constexpr std::uint64_t kLastSeenIntervalMs = 60'000;

constexpr std::string_view kDeviceSaveFailed = "the device list could not be saved";

StoreError invalid_device_name(std::string message) { return StoreError::invalid_argument(std::move(message)); }

StoreError device_list_unreadable(std::string_view cause) {
  return StoreError::message("the device list is unreadable: " + std::string(cause));
}

StoreError device_list_not_saved(std::string_view cause) {
  return StoreError::message(std::string(kDeviceSaveFailed) + ": " + std::string(cause));
}

// The name as a JSON string, quotes and escapes included.
std::string quoted_device_name(std::string_view name) { return base::encode_json_compact(Json(std::string(name))); }

// A revocation in effect whose folder flush failed: a power loss may put the old list back.
StoreError revocation_not_on_disk(std::string_view name) {
  return StoreError::message("the device list could not be flushed to disk: " + quoted_device_name(name) +
                             " is refused from now on, but a power loss may bring its token back; revoke it again "
                             "once the disk works");
}

// The lock file's path stays out of reason(): only text() names it.
StoreError device_lock_failed(const std::filesystem::path& lock, std::error_code code) {
  return StoreError::io_failed(std::string(kDeviceSaveFailed), lock, code);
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

std::expected<std::string, std::error_code> system_random(std::size_t size) { return platform::try_random_bytes(size); }

bool iequals_ascii(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

}  // namespace

Json DeviceInfo::to_json() const {
  Json row = Json::object();
  row["name"] = name;
  row["createdAt"] = created_at;
  row["lastSeenAt"] = last_seen_at ? Json(*last_seen_at) : Json(nullptr);
  return row;
}

std::expected<std::string, StoreError> check_device_name(std::string_view raw) {
  std::string_view name = base::trim(raw);
  if (name.empty()) return std::unexpected(invalid_device_name("a device name is required"));
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  auto length = static_cast<std::int32_t>(name.size());
  std::vector<UChar32> chars;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    chars.push_back(c);
  }
  if (chars.size() > kMaxNameChars) {
    return std::unexpected(invalid_device_name("a device name is at most " + std::to_string(kMaxNameChars) + " characters"));
  }
  if (!std::ranges::all_of(chars, allowed_name_char)) {
    return std::unexpected(invalid_device_name("a device name may use letters, digits, spaces, '-', '_' and '.'"));
  }
  return std::string(name);
}

std::string token_sha256_hex(std::string_view token) { return base::sha256_hex(token); }

bool is_device_token_shaped(std::string_view token) {
  return token.size() == kTokenPrefix.size() + 64 && token.starts_with(kTokenPrefix) &&
         std::ranges::all_of(token.substr(kTokenPrefix.size()), [](char c) { return hex_value(c) >= 0; });
}

DeviceStore::DeviceStore(std::filesystem::path file, MillisClock clock, RandomSource random)
    : path_(std::move(file)), clock_(std::move(clock)), random_(random ? std::move(random) : RandomSource(system_random)) {}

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

std::expected<DeviceStore::FileList, StoreError> DeviceStore::read_list() const {
  FileStamp stamp = stamp_of(path_);
  auto file = read_devices_file(path_);
  if (!file) return std::unexpected(device_list_unreadable(file.error().cause_text()));
  return FileList{std::move(file->devices), stamp, std::move(file->revoked_unflushed)};
}

std::expected<void, StoreError> DeviceStore::refresh(bool force) {
  FileStamp now = stamp_of(path_);
  std::uint64_t generation;
  {
    std::lock_guard guard(mutex_);
    if (!force && stamp_.state != FileStamp::State::never_read && now == stamp_) return {};
    generation = generation_;
  }
  auto file = read_devices_file(path_);
  if (!file) return std::unexpected(device_list_unreadable(file.error().cause_text()));
  // The stamp taken before the read: should the file change in between, the next look
  // sees another stamp and reads again.
  publish(FileList{std::move(file->devices), now}, generation);
  return {};
}

void DeviceStore::publish(FileList list, std::optional<std::uint64_t> read_at) {
  std::vector<Digest> digests(list.devices.size());
  for (std::size_t i = 0; i < list.devices.size(); ++i) {
    digests[i].valid = decode_digest(list.devices[i].token_sha256, digests[i].bytes);
  }
  std::lock_guard guard(mutex_);
  if (read_at && *read_at != generation_) return;
  devices_ = std::move(list.devices);
  digests_ = std::move(digests);
  stamp_ = list.stamp;
  ++generation_;
  if (observer_) observer_(devices_);
}

std::expected<Durability, StoreError> DeviceStore::save_and_publish(std::vector<DeviceRecord> devices,
                                                                   std::vector<std::string> revoked_unflushed) {
  if (revoked_unflushed.size() > kMostUnflushedRevocations) {
    revoked_unflushed.erase(revoked_unflushed.begin(),
                            revoked_unflushed.end() - static_cast<std::ptrdiff_t>(kMostUnflushedRevocations));
  }
  DevicesFile file{std::move(devices), std::move(revoked_unflushed)};
  auto saved = save_devices_file(path_, file);
  if (!saved) return std::unexpected(device_list_not_saved(saved.error().cause_text()));
  // So that the store does not reread its own write.
  publish(FileList{std::move(file.devices), stamp_of(path_)});
  return *saved;
}

std::expected<DeviceStore::LockedList, StoreError> DeviceStore::lock_and_read() {
  auto file_lock = platform::lock_exclusive(lock_path());
  if (!file_lock) return std::unexpected(device_lock_failed(lock_path(), file_lock.error()));
  auto current = read_list();
  if (!current) return std::unexpected(current.error());
  LockedList locked{std::move(*file_lock), current->devices, current->revoked_unflushed};
  publish(std::move(*current));
  return locked;
}

std::expected<RegisteredDevice, StoreError> DeviceStore::register_device(std::string_view raw_name) {
  auto name = check_device_name(raw_name);
  if (!name) return std::unexpected(name.error());
  auto locked = lock_and_read();
  if (!locked) return std::unexpected(locked.error());
  auto& devices = locked->devices;
  if (std::ranges::any_of(devices, [&](const auto& d) { return iequals_ascii(d.name, *name); })) {
    return std::unexpected(StoreError::already_exists("a device named " + quoted_device_name(*name) + " already exists"));
  }
  auto secret = random_(32);
  if (!secret) {
    return std::unexpected(StoreError::message("could not mint a device token: " + secret.error().message()));
  }
  std::string token = std::string(kTokenPrefix) + base::hex_lower(*secret);
  devices.push_back({*name, token_sha256_hex(token), base::format_iso_timestamp(clock_()), std::nullopt});
  // A new device of a name noted as revoked is not that one.
  std::erase_if(locked->revoked_unflushed, [&](const std::string& noted) { return iequals_ascii(noted, *name); });
  if (auto saved = save_and_publish(std::move(devices), std::move(locked->revoked_unflushed)); !saved) {
    return std::unexpected(saved.error());
  }
  return RegisteredDevice{*name, std::move(token)};
}

std::expected<std::vector<DeviceInfo>, StoreError> DeviceStore::list_devices() {
  if (auto loaded = refresh(false); !loaded) return std::unexpected(loaded.error());
  std::lock_guard guard(mutex_);
  std::vector<DeviceInfo> rows;
  rows.reserve(devices_.size());
  for (const auto& d : devices_) rows.push_back({d.name, d.created_at, d.last_seen_at});
  return rows;
}

std::expected<RevokedDevice, StoreError> DeviceStore::revoke_device_token(std::string_view raw_name) {
  std::string name(base::trim(raw_name));
  auto locked = lock_and_read();
  if (!locked) return std::unexpected(locked.error());
  auto& devices = locked->devices;
  auto& unflushed = locked->revoked_unflushed;
  auto it = std::ranges::find_if(devices, [&](const auto& d) { return iequals_ascii(d.name, name); });
  if (it == devices.end()) {
    auto noted = std::ranges::find_if(unflushed, [&](const std::string& n) { return iequals_ascii(n, name); });
    if (noted == unflushed.end()) {
      return std::unexpected(StoreError::not_found("no device named " + quoted_device_name(name)));
    }
    // The retry of a revocation whose flush failed: told as done once the folder's flush
    // puts the list without the device on the disk.
    if (flush_folder_after_change(path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path()) ==
        Durability::unknown) {
      return std::unexpected(revocation_not_on_disk(*noted));
    }
    RevokedDevice earlier{std::move(*noted), true};
    unflushed.erase(noted);
    // The note goes with the next write of the list; its own flush does not matter (a note
    // that comes back only makes a later retry say what is true).
    if (auto saved = save_and_publish(std::move(devices), std::move(unflushed)); !saved) {
      log::warn(kDeviceStoreLog, "a revocation's note was not cleared device={} error={}", earlier.name,
                saved.error().text());
    }
    return earlier;
  }
  std::string removed = std::move(it->name);
  devices.erase(it);
  std::erase_if(unflushed, [&](const std::string& n) { return iequals_ascii(n, removed); });
  auto saved = save_and_publish(devices, unflushed);
  if (!saved) return std::unexpected(saved.error());
  // In effect either way (this store refuses the token, and every other reads the new file), but
  // a revocation that a power loss could take back is not told as done: the list notes it, so
  // that the retry the error asks for knows the device.
  if (*saved == Durability::unknown) {
    unflushed.push_back(removed);
    if (auto noted = save_and_publish(std::move(devices), std::move(unflushed)); !noted) {
      log::warn(kDeviceStoreLog, "a revocation of unknown durability was not noted device={} error={}", removed,
                noted.error().text());
    }
    return std::unexpected(revocation_not_on_disk(removed));
  }
  return RevokedDevice{std::move(removed), false};
}

// Compares the digest with every record, always to the end of the list, so the time does not
// tell whether or where a record matched.
std::optional<std::size_t> DeviceStore::find_by_digest_locked(const std::array<std::uint8_t, 32>& digest) const {
  const std::size_t none = digests_.size();
  std::size_t found = none;
  for (std::size_t i = 0; i < digests_.size(); ++i) {
    bool equal = base::constant_time_eq(as_text(digests_[i].bytes), as_text(digest)) & digests_[i].valid;
    std::size_t first = static_cast<std::size_t>(equal & (found == none));
    found = first * i + (1 - first) * found;
  }
  if (found == none) return std::nullopt;
  return found;
}

std::optional<VerifiedDevice> DeviceStore::verify_device_token(std::string_view token) {
  if (!is_device_token_shaped(token)) return std::nullopt;
  auto digest = base::sha256(token);
  // A look at the stamp on every check: a device revoked by another process is refused at
  // its next request.
  if (auto loaded = refresh(false); !loaded) {
    log::warn(kDeviceStoreLog, "remote device list unreadable; refusing device tokens error={}", loaded.error().text());
    return std::nullopt;
  }
  std::lock_guard guard(mutex_);
  auto index = find_by_digest_locked(digest);
  if (!index) return std::nullopt;
  VerifiedDevice device{devices_[*index].name, devices_[*index].token_sha256};
  note_use_locked(device);
  return device;
}

void DeviceStore::note_use_locked(const VerifiedDevice& device) {
  if (last_seen_queue_.contains(device.name)) return;
  std::uint64_t now = clock_();
  if (auto it = last_seen_attempts_.find(device.name); it != last_seen_attempts_.end()) {
    std::uint64_t since = now > it->second ? now - it->second : 0;
    if (since < kLastSeenIntervalMs) return;
  }
  last_seen_attempts_[device.name] = now;
  last_seen_queue_[device.name] = SeenUse{device.token_sha256, now};
}

void DeviceStore::record_last_seen() {
  std::map<std::string, SeenUse> queued;
  {
    std::lock_guard guard(mutex_);
    queued.swap(last_seen_queue_);
  }
  if (queued.empty()) return;
  auto file_lock = platform::try_lock_exclusive(lock_path());
  if (!file_lock) {
    if (file_lock.error() == std::errc::resource_unavailable_try_again) {
      // Another writer: the next use of each device queues it again.
      std::lock_guard guard(mutex_);
      for (const auto& [name, use] : queued) last_seen_attempts_.erase(name);
      return;
    }
    for (const auto& [name, use] : queued) {
      log::warn(kDeviceStoreLog, "could not record a device's last-seen time error={}: {} device={}",
                lock_path().string(), file_lock.error().message(), name);
    }
    return;
  }
  // Reread under the lock: another process may have changed the list since the checks. A
  // device revoked meanwhile gets nothing written.
  auto current = read_list();
  if (!current) return;  // the watcher's recheck reports an unreadable list
  auto devices = current->devices;
  auto revoked_unflushed = current->revoked_unflushed;
  publish(std::move(*current));
  bool changed = false;
  for (auto& record : devices) {
    auto it = queued.find(record.name);
    if (it == queued.end() || it->second.token_sha256 != record.token_sha256) continue;
    record.last_seen_at = base::format_iso_timestamp(it->second.at_ms);
    changed = true;
  }
  if (!changed) return;
  if (auto saved = save_and_publish(std::move(devices), std::move(revoked_unflushed)); !saved) {
    for (const auto& [name, use] : queued) {
      log::warn(kDeviceStoreLog, "could not record a device's last-seen time error={} device={}", saved.error().text(),
                name);
    }
  }
}

bool DeviceStore::while_listed(const VerifiedDevice& device, const std::function<void()>& action) {
  std::lock_guard guard(mutex_);
  bool listed = std::ranges::any_of(devices_, [&](const auto& d) {
    return d.name == device.name && d.token_sha256 == device.token_sha256;
  });
  if (listed) action();
  return listed;
}

std::expected<void, StoreError> DeviceStore::recheck() { return refresh(false); }

std::shared_ptr<DeviceStore> open_device_store(const std::filesystem::path& data_dir) {
  return std::make_shared<DeviceStore>(data_dir / "remote-devices.json", system_clock_ms, system_random);
}

std::shared_ptr<DeviceStore> open_device_store_with_clock(std::filesystem::path file, MillisClock clock,
                                                          RandomSource random) {
  return std::make_shared<DeviceStore>(std::move(file), std::move(clock), std::move(random));
}

}  // namespace corvanel::store
