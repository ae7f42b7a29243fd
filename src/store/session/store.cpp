#include "store/session/store.h"

#include "base/async/mutex.h"
#include "base/async/semaphore.h"
#include "base/ids.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/parallel.h"
#include "platform/file_info.h"
#include "platform/files.h"
#include "store/atomic.h"
#include "store/file_stamp.h"
#include "store/jsonio.h"
#include "store/paths.h"
#include "store/session/record_json.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace corvanel::store::session {
namespace {

constexpr const char* kSessionStoreLog = "corvanel_store::session::store";

// Whether `messages` holds a raw message without id equal to `wanted` (one without id).
bool holds_raw_message(const std::vector<StoredMessage>& messages, const StoredMessage& wanted) {
  for (const StoredMessage& message : messages) {
    const auto* raw = std::get_if<RawJson>(&message);
    if (raw != nullptr && !stored_message_id(message) && raw->value == std::get<RawJson>(wanted).value) return true;
  }
  return false;
}

const MarkerMessage* find_marker(const std::vector<StoredMessage>& messages, std::string_view id) {
  for (const StoredMessage& message : messages) {
    if (const auto* marker = std::get_if<MarkerMessage>(&message); marker && marker->id == id) return marker;
  }
  return nullptr;
}

// A stored record under another id than its file's name: saving it would write it under that
// id, over another chat.
std::optional<StoreError> foreign_id(const std::filesystem::path& path, const std::string& stored_id,
                                     std::string_view chat_id) {
  if (stored_id == chat_id) return std::nullopt;
  return StoreError::corrupt(path, "the stored id " + base::encode_json_compact(Json(stored_id)) +
                                       " is not the file's name");
}

// The record's version when a newer build wrote it (logged: it reads as absent, never
// downgraded), else none.
std::optional<std::uint32_t> newer_version(std::string_view chat_id, std::optional<std::uint32_t> stored) {
  const std::uint32_t version = stored.value_or(kSessionRecordVersion);
  if (version <= kSessionRecordVersion) return std::nullopt;
  log::warn(kSessionStoreLog,
            "session record is newer than this build; reading as absent (downgrade refusal) chat={} found={} "
            "supported={}",
            chat_id, version, kSessionRecordVersion);
  return version;
}

// How many chats are kept, and how many bytes of file text they may hold together (their
// records take a few times as much): the chats a learner is in, not the whole folder. Entries
// that saves replaced wait to be freed within the same bounds.
constexpr std::size_t kKeptChatCount = 4;
constexpr std::size_t kKeptChatTextBytes = 32u << 20;
// A copy of a kept record made for a writer has room for this many more messages: a message
// appends one or two.
constexpr std::size_t kRoomForNewMessages = 4;
// Buffers of texts no longer needed, kept for the next saves to encode into.
constexpr std::size_t kSpareTexts = 2;

// Whether the file holds exactly `expected`, read through a small buffer and given up at the
// first difference: a chat compared with what was kept of it needs no buffer of its own size.
// An error reads as a difference, for the whole read that follows to report.
bool chat_file_holds(const std::filesystem::path& path, std::string_view expected) {
  auto fd = platform::open_regular_for_reading(path);
  if (!fd) return false;
  auto info = platform::file_info(fd->get());
  if (!info || info->size != expected.size()) return false;
  std::array<char, 32 * 1024> chunk;
  std::size_t at = 0;
  while (true) {
    auto n = platform::read_some(fd->get(), std::span(chunk));
    if (!n) return false;
    if (*n == 0) return at == expected.size();
    // Grown since it was looked at: more than expected.
    if (*n > expected.size() - at || std::memcmp(chunk.data(), expected.data() + at, *n) != 0) return false;
    at += *n;
  }
}

}  // namespace

// A chat as its file held it when last read or written.
struct ChatStore::KeptChat {
  // What the text reads as (a written record: as it was written); shared with snapshots and
  // with the saver that gave it.
  std::shared_ptr<const SessionRecord> record;
  std::string text;      // the file's bytes
  // Where each message lies in `text`; empty unless this build wrote the text, so that no
  // message is copied from a text another writer made.
  std::vector<MessageSpan> message_spans;
  // A stamp under which the file was seen to hold `text`, old enough that a later change must
  // show in it; none right after a write. Guarded by the KeptChats lock.
  std::optional<FileStamp> trusted_stamp;
  // The record is an object the store made (not a caller's, nor made const), which a draft may
  // take over once nothing else holds it.
  bool record_is_ours = false;
};

// The kept chats, most recently used first. An entry's record and text never change once it is
// kept, so a user reads them outside the lock.
struct ChatStore::KeptChats {
  std::mutex lock;
  std::vector<std::pair<std::string, std::shared_ptr<KeptChat>>> chats;

  std::shared_ptr<KeptChat> find(std::string_view id) {
    const std::scoped_lock hold(lock);
    auto it = position(id);
    if (it == chats.end()) return nullptr;
    std::rotate(chats.begin(), it, it + 1);
    return chats.front().second;
  }
  // What leaves is released after the lock: a long chat's record takes a while to free.
  using Released = std::vector<std::shared_ptr<KeptChat>>;
  void drop(std::string_view id) {
    Released released;
    const std::scoped_lock hold(lock);
    release_chat(id, released);
  }
  // With `defer`, the entry replaced for `id` waits in `replaced` to be freed by a later call
  // (within the keep's bounds; what overflows them is freed now, the oldest first).
  void put(std::string id, std::shared_ptr<KeptChat> chat, bool defer = false) {
    Released released;
    const std::scoped_lock hold(lock);
    release_chat(id, defer ? replaced : released);
    if (defer) bound(replaced, released);
    if (chat->text.size() > kKeptChatTextBytes / 2) return;
    chats.emplace(chats.begin(), std::move(id), std::move(chat));
    std::size_t bytes = 0;
    std::size_t keep = 0;
    while (keep < chats.size() && keep < kKeptChatCount && bytes + chats[keep].second->text.size() <= kKeptChatTextBytes) {
      bytes += chats[keep].second->text.size();
      ++keep;
    }
    for (std::size_t i = keep; i < chats.size(); ++i) released.push_back(std::move(chats[i].second));
    chats.resize(keep);
  }
  void release_replaced() {
    Released released;
    std::vector<platform::UniqueFd> closed;
    const std::scoped_lock hold(lock);
    released.swap(replaced);
    closed.swap(replaced_files);
    keep_spare_text(released);
  }
  // The buffer of a text no entry needs any more, for the next save to encode into: it is
  // memory in use already, where a long chat's text in fresh memory is faulted in page by page.
  // Given only for a text of about its size (`bytes` to twice that), so that a small chat's
  // entry does not hold a long one's memory.
  std::string take_spare_text(std::size_t bytes) {
    const std::scoped_lock hold(lock);
    auto fits = [bytes](const std::string& text) { return text.capacity() >= bytes && text.capacity() / 2 <= bytes; };
    auto it = std::ranges::find_if(spare_texts, fits);
    if (it == spare_texts.end()) return {};
    std::string taken = std::move(*it);
    spare_texts.erase(it);
    return taken;
  }
  // A file a save replaced, held open so that its blocks are freed later (store/atomic.h);
  // closed with the entries replaced, or now when more are held than entries are kept.
  void hold_replaced_file(platform::UniqueFd file) {
    if (!file.valid()) return;
    std::vector<platform::UniqueFd> closed;
    const std::scoped_lock hold(lock);
    replaced_files.push_back(std::move(file));
    if (replaced_files.size() <= kKeptChatCount) return;
    closed.push_back(std::move(replaced_files.front()));
    replaced_files.erase(replaced_files.begin());
  }
  // The entry of `id` when it holds `record` and where each of its messages lies, as a draft's
  // base. `taken`: it was taken out of the keep, nothing else holding it, nor its record but
  // the caller's one reference, so that the record may be moved out of it.
  struct AppendBase {
    std::shared_ptr<KeptChat> chat;
    bool taken = false;
  };
  AppendBase base_for_append(std::string_view id, const SessionRecord* record) {
    const std::scoped_lock hold(lock);
    auto it = position(id);
    if (it == chats.end()) return {};
    const std::shared_ptr<KeptChat>& chat = it->second;
    if (chat->record.get() != record || chat->message_spans.size() != record->messages.size()) return {};
    if (!chat->record_is_ours || chat.use_count() != 1 || chat->record.use_count() != 2) return {chat, false};
    AppendBase taken{std::move(it->second), true};
    chats.erase(it);
    // The last other holders' reads of the record come before it is moved.
    std::atomic_thread_fence(std::memory_order_acquire);
    return taken;
  }
  // An entry taken for a draft, freed with the replaced ones (its text may serve as a spare).
  void defer_release(std::shared_ptr<KeptChat> chat) {
    Released released;
    const std::scoped_lock hold(lock);
    replaced.push_back(std::move(chat));
    bound(replaced, released);
  }
  bool trusts(const KeptChat& chat, const FileStamp& stamp) {
    const std::scoped_lock hold(lock);
    return stamp.exists && chat.trusted_stamp == stamp;
  }
  void trust(KeptChat& chat, std::optional<FileStamp> stamp) {
    const std::scoped_lock hold(lock);
    chat.trusted_stamp = stamp;
  }

 private:
  Released replaced;  // oldest first
  std::vector<std::string> spare_texts;  // newest first
  std::vector<platform::UniqueFd> replaced_files;  // oldest first

  static void bound(Released& waiting, Released& released) {
    std::size_t bytes = 0;
    std::size_t keep = 0;  // from the newest back
    while (keep < waiting.size() && keep < kKeptChatCount &&
           bytes + waiting[waiting.size() - 1 - keep]->text.size() <= kKeptChatTextBytes) {
      bytes += waiting[waiting.size() - 1 - keep]->text.size();
      ++keep;
    }
    const auto overflow = static_cast<std::ptrdiff_t>(waiting.size() - keep);
    std::move(waiting.begin(), waiting.begin() + overflow, std::back_inserter(released));
    waiting.erase(waiting.begin(), waiting.begin() + overflow);
  }
  // The newest texts among entries about to be freed that nothing else holds, the likeliest to
  // fit the next saves' (a turn saves twice: the learner's input, then the reply); they take
  // the place of older ones. Under the lock.
  void keep_spare_text(Released& released) {
    std::vector<std::string> newest;
    for (auto& chat : std::views::reverse(released)) {
      if (newest.size() == kSpareTexts) break;
      // An empty text went to a save, which grew it where it stood.
      if (chat.use_count() != 1 || chat->text.empty() || chat->text.capacity() > kKeptChatTextBytes / 2) continue;
      // The last other holder's reads of the text come before it is moved.
      std::atomic_thread_fence(std::memory_order_acquire);
      newest.push_back(std::move(chat->text));
    }
    for (std::string& older : spare_texts) {
      if (newest.size() == kSpareTexts) break;
      newest.push_back(std::move(older));
    }
    spare_texts.swap(newest);
  }
  decltype(chats)::iterator position(std::string_view id) {
    return std::ranges::find(chats, id, [](const auto& entry) { return std::string_view(entry.first); });
  }
  void release_chat(std::string_view id, Released& released) {
    auto it = position(id);
    if (it == chats.end()) return;
    released.push_back(std::move(it->second));
    chats.erase(it);
  }
};

// A record as read: the caller's own, or one shared (with the text it was read from) with the
// keep or with the caller's snapshot; neither when there is no such chat.
struct ChatStore::Loaded {
  std::optional<SessionRecord> owned;
  SessionSnapshot shared;
  std::optional<std::uint32_t> newer_version;  // set when the file is newer than this build

  bool present() const { return owned.has_value() || shared.record != nullptr; }
  const SessionRecord& record() const { return owned ? *owned : *shared.record; }
  // The record as the caller's own: a shared one is copied.
  std::optional<SessionRecord> take() && {
    if (owned) return std::move(owned);
    if (shared.record) return copy_with_room(*shared.record, kRoomForNewMessages);
    return std::nullopt;
  }
};

std::expected<std::filesystem::path, StoreError> record_file_path(const std::filesystem::path& dir,
                                                                  std::string_view id) {
  if (!base::is_safe_file_id(id)) return std::unexpected(StoreError::unsafe_file_id(std::string(id)));
  return dir / (std::string(id) + ".json");
}

void merge_stored_changes(SessionRecord& mine, const SessionRecord& stored) {
  // Copies go in by move: kept-key maps copy-construct but do not copy-assign.
  auto take = [](auto& to, const auto& from) { to = std::remove_cvref_t<decltype(from)>(from); };
  take(mine.title, stored.title);
  take(mine.title_source, stored.title_source);
  take(mine.title_usage, stored.title_usage);
  take(mine.subject, stored.subject);
  take(mine.subject_usage, stored.subject_usage);
  take(mine.annotations, stored.annotations);
  take(mine.attachments, stored.attachments);
  take(mine.attachments_bytes, stored.attachments_bytes);
  take(mine.settings, stored.settings);
  take(mine.extractions, stored.extractions);
  take(mine.review, stored.review);

  if (stored.messages.empty()) return;
  for (StoredMessage& message : mine.messages) {
    auto* marker = std::get_if<MarkerMessage>(&message);
    if (marker == nullptr) continue;
    const MarkerMessage* theirs = find_marker(stored.messages, marker->id);
    if (theirs == nullptr || !theirs->details || !theirs->details->is_object()) continue;
    const auto flag = theirs->details->find("inverted");
    if (flag == theirs->details->end()) continue;
    if (!marker->details) marker->details = Json::object();
    if (!marker->details->is_object()) continue;
    (*marker->details)["inverted"] = *flag;
  }
  const std::size_t own = mine.messages.size();
  // By id in a set: a long chat's merge would otherwise compare every pair of messages. The
  // room is made first, so that the ids seen in `mine` stay where they are.
  mine.messages.reserve(own + stored.messages.size());
  std::unordered_set<std::string_view> ids;
  ids.reserve(own + stored.messages.size());
  for (const StoredMessage& message : mine.messages) {
    if (auto id = stored_message_id(message)) ids.insert(*id);
  }
  for (const StoredMessage& message : stored.messages) {
    if (const auto id = stored_message_id(message)) {
      if (ids.insert(*id).second) mine.messages.push_back(message);
    } else if (!holds_raw_message(mine.messages, message)) {
      mine.messages.push_back(message);
    }
  }
  if (mine.messages.size() != own) {
    log::info(kSessionStoreLog, "merged save kept messages stored meanwhile chat={} kept={}", mine.id,
              mine.messages.size() - own);
  }
}

// Each chat's write lock, made on first use. A lock nothing holds (no writer holding or waiting
// for it, each of which holds the lock's handle) is dropped when the table has grown, so that
// ids a client made up do not pile up.
struct ChatStore::WriteLocks {
  static constexpr std::size_t kFirstSweep = 64;

  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<base::AsyncMutex>> by_chat;
  std::size_t sweep_at = kFirstSweep;

  std::shared_ptr<base::AsyncMutex> get(std::string_view chat_id) {
    const std::scoped_lock hold(lock);
    auto [it, inserted] = by_chat.try_emplace(std::string(chat_id));
    if (!inserted) return it->second;
    it->second = std::make_shared<base::AsyncMutex>();
    std::shared_ptr<base::AsyncMutex> made = it->second;
    if (by_chat.size() >= sweep_at) {
      std::erase_if(by_chat, [](const auto& entry) { return entry.second.use_count() == 1; });
      sweep_at = std::max(kFirstSweep, 2 * by_chat.size());
    }
    return made;
  }
};

namespace {
// The locks the calling thread's current job was lent by its task (ChatStore::HeldHere).
thread_local std::vector<const base::AsyncMutex*> locks_lent_here;
}  // namespace

ChatStore::HeldHere::HeldHere(const base::AsyncMutex& lock) : lock_(&lock) { locks_lent_here.push_back(lock_); }

ChatStore::HeldHere::~HeldHere() {
  const auto it = std::ranges::find(locks_lent_here, lock_);
  if (it != locks_lent_here.end()) locks_lent_here.erase(it);
}

ChatStore::ChatStore(const std::filesystem::path& data_dir)
    : chats_dir_(chats_dir(data_dir)),
      write_locks_(std::make_shared<WriteLocks>()),
      write_seats_(std::make_shared<base::Semaphore>(kWritersAtOnce)),
      kept_(std::make_shared<KeptChats>()) {}

std::shared_ptr<base::AsyncMutex> ChatStore::write_lock_for(std::string_view chat_id) const {
  return write_locks_->get(chat_id);
}

ChatStore::WriteHold ChatStore::lock(std::string_view chat_id) const {
  WriteHold hold;
  std::shared_ptr<base::AsyncMutex> lock = write_locks_->get(chat_id);
  if (std::ranges::find(locks_lent_here, lock.get()) != locks_lent_here.end()) return hold;
  hold.permit_ = std::make_shared<base::AsyncMutex::Guard>(lock->lock_blocking());
  hold.lock_ = std::move(lock);
  return hold;
}

std::expected<ChatStore::Loaded, StoreError> ChatStore::load(std::string_view chat_id, const SessionSnapshot* earlier,
                                                             bool shared) const {
  auto path = record_file_path(chats_dir_, chat_id);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::int64_t start_ns = stamp_clock_ns();
  const FileStamp before = file_stamp(*path);
  const std::shared_ptr<KeptChat> kept = kept_->find(chat_id);
  auto from_kept = [&] {
    return Loaded{std::nullopt,
                  {kept->record, std::shared_ptr<const std::string>(kept, &kept->text)},
                  std::nullopt};
  };
  // The same text parses to the same record, which passed the checks below when it was read.
  const bool has_earlier = earlier != nullptr && earlier->record && earlier->text && earlier->record->id == chat_id;
  auto from_earlier = [&] { return Loaded{std::nullopt, *earlier, std::nullopt}; };
  const bool earlier_is_kept =
      has_earlier && kept && (earlier->text.get() == &kept->text || *earlier->text == kept->text);
  // Trusted later only when no change came while it was read, and none so recent that another
  // could go unseen.
  auto settled = [&] {
    return before.exists && stamp_holds_settled(*path, before, start_ns) ? std::optional(before) : std::nullopt;
  };
  if (kept && kept_->trusts(*kept, before)) return earlier_is_kept ? from_earlier() : from_kept();
  // Compared where it lies, without reading the file into memory; read whole only to parse.
  if (kept && chat_file_holds(*path, kept->text)) {
    kept_->trust(*kept, settled());
    return earlier_is_kept ? from_earlier() : from_kept();
  }
  if (has_earlier && !earlier_is_kept && chat_file_holds(*path, *earlier->text)) return from_earlier();
  auto bytes = detail::read_file(*path);
  if (!bytes) {
    kept_->drop(chat_id);
    if (bytes.error() == std::errc::no_such_file_or_directory) return Loaded{};
    return std::unexpected(StoreError::io(*path, bytes.error()));
  }
  auto record = parse_session_record(*bytes);
  if (!record) {
    kept_->drop(chat_id);
    return std::unexpected(std::move(record.error()).in_file(*path));
  }
  if (auto foreign = foreign_id(*path, record->id, chat_id)) return std::unexpected(std::move(*foreign));
  if (auto newer = newer_version(chat_id, record->version)) {
    kept_->drop(chat_id);
    return Loaded{std::nullopt, {}, *newer};
  }
  // A chat not kept yet is kept when it is read with its text (as a message's admission reads
  // it), not by the reads of every chat one after the other (lists, searches), which would push
  // out the chats in use. A chat too large to keep is answered from an entry of its own.
  if (kept || shared) {
    auto chat = std::make_shared<KeptChat>(
        KeptChat{std::make_shared<const SessionRecord>(std::move(*record)), std::move(*bytes), {}, settled()});
    SessionSnapshot answer{chat->record,
                           std::shared_ptr<const std::string>(chat, &chat->text)};
    kept_->put(std::string(chat_id), std::move(chat));
    return Loaded{std::nullopt, std::move(answer), std::nullopt};
  }
  return Loaded{std::move(*record), {}, std::nullopt};
}

std::expected<std::optional<SessionRecord>, StoreError> ChatStore::load_session(std::string_view chat_id) const {
  auto loaded = load(chat_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(*loaded).take();
}

std::vector<ChatStore::LoadedSession> ChatStore::load_sessions(std::span<const std::string_view> chat_ids) const {
  // A stretch of one: each file is work enough to share out alone.
  return base::make_each_in_parallel<LoadedSession>(chat_ids.size(), 1,
                                                    [&](std::size_t i) { return load_session(chat_ids[i]); });
}

std::expected<std::optional<ChatStore::SessionTail>, StoreError> ChatStore::load_session_tail(
    std::string_view chat_id) const {
  auto path = record_file_path(chats_dir_, chat_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = detail::read_file(*path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<SessionTail>();
    return std::unexpected(StoreError::io(*path, bytes.error()));
  }
  // A chat kept with this text has its tail at hand: the messages from the last reply on.
  if (const auto kept = kept_->find(chat_id); kept && *bytes == kept->text) {
    const auto& messages = kept->record->messages;
    auto from = std::find_if(messages.rbegin(), messages.rend(),
                             [](const StoredMessage& m) { return std::holds_alternative<AssistantMessage>(m); });
    const auto first = from == messages.rend() ? messages.begin() : std::prev(from.base());
    return std::optional<SessionTail>(SessionTail{kept->record->settings, std::vector<StoredMessage>(first, messages.end())});
  }
  auto read = parse_session_tail(*bytes);
  if (!read) return std::unexpected(std::move(read.error()).in_file(*path));
  if (auto foreign = foreign_id(*path, read->id, chat_id)) return std::unexpected(std::move(*foreign));
  if (newer_version(chat_id, read->version)) return std::optional<SessionTail>();
  return std::optional<SessionTail>(SessionTail{std::move(read->settings), std::move(read->tail)});
}

std::optional<std::chrono::nanoseconds> ChatStore::trust_kept_once_settled(std::string_view chat_id) const {
  auto path = record_file_path(chats_dir_, chat_id);
  if (!path) return std::nullopt;
  {
    const std::shared_ptr<KeptChat> kept = kept_->find(chat_id);
    if (!kept) return std::nullopt;
    const FileStamp now = file_stamp(*path);
    if (!now.exists || kept_->trusts(*kept, now)) return std::nullopt;
    if (const std::int64_t settles_at = stamp_settles_at_ns(now), clock = stamp_clock_ns(); settles_at > clock) {
      return std::chrono::nanoseconds(settles_at - clock);
    }
  }
  // A read compares the file with the kept text and trusts the settled stamp when it holds it.
  (void)load(chat_id);
  return std::nullopt;
}

std::optional<SessionSnapshot> ChatStore::kept_snapshot(std::string_view chat_id) const {
  const std::shared_ptr<KeptChat> kept = kept_->find(chat_id);
  if (!kept) return std::nullopt;
  return SessionSnapshot{kept->record, std::shared_ptr<const std::string>(kept, &kept->text)};
}

std::expected<std::optional<SessionSnapshot>, StoreError> ChatStore::load_session_snapshot(
    std::string_view chat_id) const {
  auto loaded = load(chat_id, nullptr, true);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!loaded->shared.record) return std::nullopt;
  return std::move(loaded->shared);
}

std::expected<std::optional<SessionRecord>, StoreError> ChatStore::reload_session(std::string_view chat_id,
                                                                                  SessionSnapshot earlier) const {
  auto loaded = load(chat_id, &earlier);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(*loaded).take();
}

std::expected<std::optional<ChatStore::Append>, StoreError> ChatStore::reload_to_append(
    std::string_view chat_id, SessionSnapshot earlier) const {
  auto loaded = load(chat_id, &earlier);
  earlier = {};
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::shared_ptr<SessionRecord> draft;
  KeptChats::AppendBase base;
  if (loaded->owned) {
    draft = std::make_shared<SessionRecord>(std::move(*loaded->owned));
  } else if (loaded->shared.record) {
    // The one reference left here is the record's; the text's went with it.
    std::shared_ptr<const SessionRecord> record = std::move(loaded->shared.record);
    loaded->shared.text.reset();
    base = kept_->base_for_append(chat_id, record.get());
    if (base.taken) {
      // The store made the record and nothing else holds it: moved, not copied.
      draft = std::make_shared<SessionRecord>(std::move(const_cast<SessionRecord&>(*record)));
      draft->messages.reserve(draft->messages.size() + kRoomForNewMessages);
    } else {
      draft = std::make_shared<SessionRecord>(copy_with_room(*record, kRoomForNewMessages));
    }
  } else {
    return std::nullopt;
  }
  // Stamped now, before any reader is given the record.
  draft->version = kSessionRecordVersion;
  const std::size_t stored = base.chat ? draft->messages.size() : 0;
  return Append(std::move(draft), std::move(base.chat), stored);
}

std::expected<std::shared_ptr<const SessionRecord>, StoreError> ChatStore::save_appended(Append draft) const {
  std::shared_ptr<const SessionRecord> keep = draft.record_;
  // A base taken out of the keep that nothing else holds (no snapshot reads its text): the new
  // text is its text grown, and the base is freed later, with the replaced entries.
  const bool base_is_ours = draft.base_ && draft.base_.use_count() == 1;
  std::string base_text;
  if (base_is_ours) {
    // The last other holder's reads of the text come before it is taken.
    std::atomic_thread_fence(std::memory_order_acquire);
    base_text = std::move(draft.base_->text);
  }
  auto saved = save(*draft.record_, [&keep] { return std::move(keep); }, draft.base_.get(), draft.stored_messages_,
                    std::move(base_text));
  if (base_is_ours) kept_->defer_release(std::move(draft.base_));
  return saved;
}

std::expected<bool, StoreError> ChatStore::snapshot_current(std::string_view chat_id,
                                                            const SessionSnapshot& earlier) const {
  auto path = record_file_path(chats_dir_, chat_id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (earlier.record && earlier.text && earlier.record->id == chat_id && chat_file_holds(*path, *earlier.text)) {
    return true;
  }
  // Told apart from a failed read only when it differs.
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(StoreError::io(*path, ec));
  }
  if (auto fd = platform::open_regular_for_reading(*path); !fd) return std::unexpected(StoreError::io(*path, fd.error()));
  return false;
}

std::expected<void, StoreError> ChatStore::save_session(const SessionRecord& record) const {
  // The stamp goes on the written text only; the caller's record stays as it is.
  std::expected<std::shared_ptr<const SessionRecord>, StoreError> saved;
  if (record.version != kSessionRecordVersion) {
    SessionRecord stamped = record;
    stamped.version = kSessionRecordVersion;
    saved = save_session(std::move(stamped));
  } else {
    saved = save(record, [&record] { return std::make_shared<SessionRecord>(copy_with_room(record, kRoomForNewMessages)); });
  }
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

std::expected<std::shared_ptr<const SessionRecord>, StoreError> ChatStore::save_session(SessionRecord&& record) const {
  record.version = kSessionRecordVersion;
  std::shared_ptr<const SessionRecord> keep = std::make_shared<SessionRecord>(std::move(record));
  const SessionRecord& written = *keep;
  return save(written, [&keep] { return std::move(keep); });
}

void ChatStore::release_replaced() const { kept_->release_replaced(); }

template <typename Keep>
std::expected<std::shared_ptr<const SessionRecord>, StoreError> ChatStore::save(const SessionRecord& written,
                                                                                Keep&& to_keep, const KeptChat* base,
                                                                                std::size_t stored,
                                                                                std::string base_text) const {
  auto path = record_file_path(chats_dir_, written.id);
  if (!path) return std::unexpected(std::move(path.error()));
  // Each message that is as the kept text has it is copied from there; any other is encoded.
  const std::shared_ptr<KeptChat> kept = base == nullptr ? kept_->find(written.id) : nullptr;
  const KeptChat* source = base != nullptr ? base : kept.get();
  std::vector<std::optional<MessageSpan>> reuse;
  if (base != nullptr) {
    reuse.assign(base->message_spans.begin(), base->message_spans.begin() + static_cast<std::ptrdiff_t>(stored));
  } else if (kept && kept->message_spans.size() == kept->record->messages.size()) {
    reuse.resize(std::min(written.messages.size(), kept->record->messages.size()));
    for (std::size_t i = 0; i < reuse.size(); ++i) {
      if (same_message_text(written.messages[i], kept->record->messages[i])) reuse[i] = kept->message_spans[i];
    }
  }
  std::optional<SessionText> extended;
  if (!base_text.empty()) {
    auto grown = extend_session_text(written, std::move(base_text), reuse);
    if (grown) extended = std::move(*grown);
    else base_text = std::move(grown.error());
  }
  const std::string_view old_text = !base_text.empty() ? std::string_view(base_text)
                                    : source != nullptr ? std::string_view(source->text)
                                                        : std::string_view();
  SessionText encoded = extended ? std::move(*extended)
                                 : encode_session_text(written, old_text, reuse, kept_->take_spare_text(old_text.size()));
  // A value nested deeper than the reader allows (a model's tool-call arguments, say) would make
  // the whole chat unreadable: keep the stored file instead.
  if (encoded.nesting > base::kJsonMaxDepth) {
    return std::unexpected(StoreError::message("the chat nests deeper than " + std::to_string(base::kJsonMaxDepth) +
                                               " levels and could not be read back; it was not saved"));
  }
  encoded.text.push_back('\n');
  auto replaced = write_file_atomic_holding_old(*path, encoded.text);
  if (!replaced) {
    kept_->drop(written.id);  // what the file holds now is not known
    return std::unexpected(std::move(replaced.error()));
  }
  kept_->hold_replaced_file(std::move(*replaced));
  std::string id = written.id;
  std::shared_ptr<const SessionRecord> kept_record = to_keep();
  auto chat = std::make_shared<KeptChat>(
      KeptChat{kept_record, std::move(encoded.text), std::move(encoded.message_spans), std::nullopt, true});
  kept_->put(std::move(id), std::move(chat), true);
  return kept_record;
}

std::expected<MergedSave, StoreError> ChatStore::save_session_merged(SessionRecord& record) const {
  // A merged save is a writer's own work (a turn's reply, a compaction), not a learner's
  // wait: it frees what earlier saves replaced.
  release_replaced();
  auto guard = lock(record.id);
  auto path = record_file_path(chats_dir_, record.id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto loaded = load(record.id);
  if (!loaded) {
    if (!loaded.error().is<StoreError::Corrupt>()) return std::unexpected(std::move(loaded.error()));
    // What the damaged file held must not be lost to this save: keep it beside.
    auto moved = set_aside_damaged_file(*path);
    if (!moved) return std::unexpected(StoreError::io(*path, moved.error()));
    log::warn(kSessionStoreLog, "merged save moved a corrupt chat file aside chat={} error={} moved_to={}", record.id,
              loaded.error().reason(), path_text(*moved));
  } else if (loaded->newer_version) {
    log::warn(kSessionStoreLog, "merged save left a newer chat record untouched chat={} found={}", record.id,
              *loaded->newer_version);
    return MergedSave::newer_kept;
  } else if (!loaded->present()) {
    log::info(kSessionStoreLog, "merged save skipped: the chat was deleted meanwhile chat={}", record.id);
    return MergedSave::chat_deleted;
  } else {
    merge_stored_changes(record, loaded->record());
  }
  auto saved = save_session(record);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return MergedSave::saved;
}

std::expected<void, StoreError> ChatStore::delete_session(std::string_view chat_id) const {
  auto path = record_file_path(chats_dir_, chat_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto removed = remove_file_durable(*path);
  kept_->drop(chat_id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

namespace {

constexpr std::string_view kRemovalMark = ".removing-";
constexpr std::string_view kDeleteNodesMark = "delete-nodes-";
constexpr std::string_view kPreserveGraphMark = "preserve-graph-";

// A mark holds no ".json" and starts with a dot, so no listing takes it for a record.
std::filesystem::path removal_mark_path(const std::filesystem::path& dir, std::string_view chat_id, bool delete_nodes) {
  std::string name(kRemovalMark);
  name += delete_nodes ? kDeleteNodesMark : kPreserveGraphMark;
  name += chat_id;
  return dir / name;
}

// The removal a file name marks; none when it is not a mark of a safe id.
std::optional<ChatStore::SessionRemoval> removal_marked_by(std::string_view name) {
  if (!name.starts_with(kRemovalMark)) return std::nullopt;
  name.remove_prefix(kRemovalMark.size());
  bool delete_nodes = false;
  if (name.starts_with(kDeleteNodesMark)) {
    delete_nodes = true;
    name.remove_prefix(kDeleteNodesMark.size());
  } else if (name.starts_with(kPreserveGraphMark)) {
    name.remove_prefix(kPreserveGraphMark.size());
  } else {
    return std::nullopt;
  }
  if (!base::is_safe_file_id(name)) return std::nullopt;
  return ChatStore::SessionRemoval{std::string(name), delete_nodes};
}

// Whether anything stands at the path (links not followed); an error when that cannot be told.
std::expected<bool, StoreError> entry_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  if (type == std::filesystem::file_type::not_found) return false;
  if (ec) return std::unexpected(StoreError::io(path, ec));
  return true;
}

// Calls `take` with the path of each entry of the folder; an absent folder has none. A listing
// that broke off part way is a failure, not a shorter list.
template <typename Take>
std::expected<void, StoreError> each_folder_entry(const std::filesystem::path& dir, Take take) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(StoreError::io(dir, ec));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    take(it->path());
  }
  if (ec) return std::unexpected(StoreError::io(dir, ec));
  return {};
}

}  // namespace

std::expected<bool, StoreError> ChatStore::begin_session_removal(std::string_view chat_id, bool delete_nodes) const {
  auto path = record_file_path(chats_dir_, chat_id);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::filesystem::path mark = removal_mark_path(chats_dir_, chat_id, delete_nodes);
  const std::filesystem::path other = removal_mark_path(chats_dir_, chat_id, !delete_nodes);
  kept_->drop(chat_id);
  std::error_code ec;
  std::filesystem::rename(*path, mark, ec);
  if (!ec) {
    std::filesystem::remove(other, ec);  // at most one mark per chat; a stale one only repeats steps
  } else if (ec == std::errc::no_such_file_or_directory) {
    std::filesystem::rename(other, mark, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      auto marked = entry_present(mark);
      if (!marked || !*marked) return marked;
    } else if (ec) {
      return std::unexpected(StoreError::io(other, ec));
    }
  } else {
    return std::unexpected(StoreError::io(*path, ec));
  }
  // The mark is what makes the removal go on after a stop: on the disk before anything else is
  // removed, so that a chat whose deletion was answered does not come back after a power loss.
  flush_folder_after_change(chats_dir_);
  // Nothing reads the mark's content: emptied, it frees the record's room before anything is
  // written. A failure only keeps that room until the mark goes.
  if (std::filesystem::symlink_status(mark, ec).type() == std::filesystem::file_type::regular) {
    std::filesystem::resize_file(mark, 0, ec);
  }
  return true;
}

void ChatStore::end_session_removal(std::string_view chat_id) const {
  if (!base::is_safe_file_id(chat_id)) return;
  std::error_code ec;
  for (const bool delete_nodes : {true, false}) {
    std::filesystem::remove(removal_mark_path(chats_dir_, chat_id, delete_nodes), ec);
  }
}

std::expected<std::optional<ChatStore::SessionRemoval>, StoreError> ChatStore::session_removal(
    std::string_view chat_id) const {
  if (!base::is_safe_file_id(chat_id)) return std::nullopt;
  for (const bool delete_nodes : {false, true}) {
    auto marked = entry_present(removal_mark_path(chats_dir_, chat_id, delete_nodes));
    if (!marked) return std::unexpected(std::move(marked.error()));
    if (*marked) return SessionRemoval{std::string(chat_id), delete_nodes};
  }
  return std::nullopt;
}

std::expected<std::vector<ChatStore::SessionRemoval>, StoreError> ChatStore::session_removals_left() const {
  std::vector<SessionRemoval> left;
  auto listed = each_folder_entry(chats_dir_, [&](const std::filesystem::path& path) {
    if (auto removal = removal_marked_by(path.filename().string())) left.push_back(std::move(*removal));
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Two marks of one chat (a crash between a repeated deletion's rename and its removal of
  // the old mark) are taken as the one that keeps the map.
  std::ranges::sort(left, {},
                    [](const SessionRemoval& r) { return std::pair(std::string_view(r.chat_id), r.delete_nodes); });
  const auto twins = std::ranges::unique(left, {}, &SessionRemoval::chat_id);
  left.erase(twins.begin(), twins.end());
  return left;
}

namespace {

constexpr std::string_view kTurnMark = ".turn-";
// A mark holds one message id; anything longer is not one of ours.
constexpr std::size_t kTurnMarkLimit = 1024;

std::filesystem::path turn_mark_path(const std::filesystem::path& dir, std::string_view chat_id) {
  std::string name(kTurnMark);
  name += chat_id;
  return dir / name;
}

}  // namespace

std::expected<void, StoreError> ChatStore::mark_turn_started(std::string_view chat_id,
                                                             std::string_view after_message_id) const {
  if (!base::is_safe_file_id(chat_id)) return std::unexpected(StoreError::unsafe_file_id(std::string(chat_id)));
  const std::filesystem::path mark = turn_mark_path(chats_dir_, chat_id);
  auto file = platform::create_or_truncate_file(mark, 0644);
  if (!file) return std::unexpected(StoreError::io(mark, file.error()));
  // Not flushed (a flush would cost a turn milliseconds): its name reaches the disk with the
  // input's save, which flushes the folder, and a mark whose content a power loss took still
  // says that a turn started.
  return write_all_to_file(file->get(), after_message_id, mark);
}

void ChatStore::clear_turn_mark(std::string_view chat_id) const {
  if (!base::is_safe_file_id(chat_id)) return;
  (void)platform::remove_file(turn_mark_path(chats_dir_, chat_id));
}

std::expected<std::vector<ChatStore::TurnMark>, StoreError> ChatStore::turn_marks_left() const {
  std::vector<TurnMark> left;
  auto listed = each_folder_entry(chats_dir_, [&](const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (!name.starts_with(kTurnMark)) return;
    std::string id = name.substr(kTurnMark.size());
    if (!base::is_safe_file_id(id)) return;
    auto after = detail::read_file(path, kTurnMarkLimit);
    left.push_back({std::move(id), after ? std::move(*after) : std::string()});
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::ranges::sort(left, {}, &TurnMark::chat_id);
  return left;
}

bool ChatStore::session_exists(std::string_view chat_id) const {
  auto path = record_file_path(chats_dir_, chat_id);
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

std::expected<bool, StoreError> ChatStore::session_file_present(std::string_view chat_id) const {
  auto path = record_file_path(chats_dir_, chat_id);
  if (!path) return false;
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(*path, ec).type();
  if (type == std::filesystem::file_type::not_found) return false;
  if (ec) return std::unexpected(StoreError::io(*path, ec));
  return true;
}

std::expected<std::vector<std::string>, StoreError> ChatStore::list_session_ids() const {
  std::vector<std::string> ids;
  auto listed = each_folder_entry(chats_dir_, [&](const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.size() <= 5 || !name.ends_with(".json")) return;
    std::string id = name.substr(0, name.size() - 5);
    if (base::is_safe_file_id(id)) ids.push_back(std::move(id));
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::ranges::sort(ids);
  return ids;
}

std::expected<void, StoreError> ChatStore::check_folder_readable() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(chats_dir_, ec);
  if (ec) return std::unexpected(StoreError::io(chats_dir_, ec));
  return {};
}

}  // namespace corvanel::store::session
