#include "store/attachments/batch.h"

#include "base/ids.h"
#include "base/unicode.h"
#include "platform/files.h"
#include "store/atomic.h"
#include "store/attachments/names.h"
#include "store/attachments/store.h"
#include "store/paths.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

namespace corvanel::store::attachments {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingFolder = ".staging";
// Where a folder member's bytes are written until the member is complete: a repeated member
// path then replaces the earlier copy only when the new one is kept.
constexpr std::string_view kMemberPart = "member.part";

std::string join_member_path(const std::vector<std::string>& components) {
  std::string joined;
  for (const std::string& component : components) {
    if (!joined.empty()) joined.push_back('/');
    joined += component;
  }
  return joined;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

[[nodiscard]] std::expected<void, StoreError> make_dirs(const fs::path& dir) {
  if (auto made = ensure_dir(dir); !made) return std::unexpected(StoreError::io(dir, made.error()));
  return {};
}

[[nodiscard]] std::expected<platform::UniqueFd, StoreError> create_for_writing(const fs::path& path,
                                                                               const fs::path& reported) {
  auto fd = platform::create_or_truncate_file(path, 0644);
  if (!fd) return std::unexpected(StoreError::io(reported, fd.error()));
  return std::move(*fd);
}

// A name the client chose that the file system cannot hold as given: a folder member's path
// that uses one name both as a file and as a folder, or a path too long. The client's to
// change (a refusal), not a failure of the store; other errors pass unchanged.
StoreError clients_name_refused(StoreError error, std::string_view given) {
  const auto* io = std::get_if<StoreError::Io>(&error.cause);
  if (io == nullptr) return error;
  if (io->code == std::errc::filename_too_long) {
    return StoreError::invalid_argument("the name or folder member's path is too long to store");
  }
  if (io->code == std::errc::not_a_directory || io->code == std::errc::is_a_directory ||
      io->code == std::errc::file_exists) {
    return StoreError::invalid_argument("a folder member's path uses a name both as a file and as a folder: " +
                                        base::repair_utf8(given));
  }
  return error;
}

// Flushes and closes a file, or a folder's entries; the error names `path`.
[[nodiscard]] std::expected<void, StoreError> flush_and_close(platform::UniqueFd& fd, const fs::path& path,
                                                              bool folder) {
  if (!fd.valid()) return {};
  if (auto synced = folder ? platform::sync_folder(fd.get()) : platform::sync_file(fd.get()); !synced) {
    fd.reset();
    return std::unexpected(StoreError::io(path, synced.error()));
  }
  if (int err = fd.close_checked(); err != 0) return std::unexpected(StoreError::io(path, {err, std::system_category()}));
  return {};
}

// Staging files being made durable at once: the file system commits flushes that wait together
// in one go, and one flush after another set the pace of an upload of many small files.
constexpr std::size_t kSyncWorkers = 16;
// Finished files waiting for a flush, each holding its descriptor open; a batch that gets ahead
// of the disk waits here.
constexpr std::size_t kMaxSyncsQueued = 64;

}  // namespace

// Flushes and closes the batch's finished files on worker threads while the batch goes on.
// Nothing refers to a staging file before the batch is committed, and the commit waits for
// every flush first (`wait`), so a record never names a file that a crash could lose.
class AttachBatch::Syncer {
 public:
  Syncer() = default;
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;
  // Files still queued are closed unflushed (their batch is being dropped).
  ~Syncer() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  void submit(platform::UniqueFd fd, fs::path reported, bool folder = false) {
    std::unique_lock guard(mutex_);
    room_.wait(guard, [this] { return queue_.size() < kMaxSyncsQueued; });
    queue_.push_back({std::move(fd), std::move(reported), folder});
    if (workers_.size() < kSyncWorkers && workers_.size() < queue_.size() + busy_) {
      workers_.emplace_back([this] { work(); });
    }
    guard.unlock();
    wake_.notify_one();
  }

  // Waits until every submitted file is flushed and closed; the first failure, if any.
  std::expected<void, StoreError> wait() {
    std::unique_lock guard(mutex_);
    done_.wait(guard, [this] { return queue_.empty() && busy_ == 0; });
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  void work() {
    std::unique_lock guard(mutex_);
    for (;;) {
      wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      auto [fd, reported, folder] = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      guard.unlock();
      room_.notify_one();
      auto flushed = flush_and_close(fd, reported, folder);
      guard.lock();
      --busy_;
      if (!flushed && !failure_) failure_ = std::move(flushed.error());
      if (queue_.empty() && busy_ == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;  // a file queued, or the stop
  std::condition_variable room_;  // the queue has room again
  std::condition_variable done_;  // nothing queued or in flight
  struct Queued {
    platform::UniqueFd fd;
    fs::path reported;
    bool folder = false;
  };
  std::deque<Queued> queue_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::optional<StoreError> failure_;
  std::vector<std::thread> workers_;
};

void AttachBatch::sync_later(platform::UniqueFd fd, fs::path reported) {
  if (!syncer_) syncer_ = std::make_unique<Syncer>();
  syncer_->submit(std::move(fd), std::move(reported));
}

std::expected<void, StoreError> AttachBatch::sync_folder_later(const fs::path& folder) {
  auto fd = platform::open_folder(folder);
  if (!fd) return std::unexpected(StoreError::io(folder, fd.error()));
  if (!syncer_) syncer_ = std::make_unique<Syncer>();
  syncer_->submit(std::move(*fd), folder, true);
  return {};
}

std::expected<void, StoreError> AttachBatch::wait_for_syncs() {
  if (!syncer_) return {};
  return syncer_->wait();
}

struct AttachBatch::CurrentFile {
  platform::UniqueFd fd;
  std::string id;
  std::string name;
  fs::path path;    // where the bytes go
  fs::path target;  // a folder member's place in its folder (empty for a plain file)
  std::string head;
  std::optional<std::string> declared_type;
  std::optional<std::size_t> folder;
  std::string member_path;
  base::Sha256 sha;
  std::uint64_t bytes = 0;
  std::optional<SkipReason> reason;
  bool on_disk = true;                 // false: begun past a limit, nothing was made for it
  std::vector<std::string> made_dirs;  // a member's folders it made itself, shallowest first
};

AttachBatch::AttachBatch(fs::path staging, fs::path session_dir, AttachLimits limits)
    : staging_(std::move(staging)), session_dir_(std::move(session_dir)), limits_(limits) {}

AttachBatch::AttachBatch(AttachBatch&& other) noexcept { *this = std::move(other); }

AttachBatch& AttachBatch::operator=(AttachBatch&& other) noexcept {
  if (this != &other) {
    current_.reset();
    syncer_.reset();
    if (!staging_.empty()) remove_quietly(staging_);
    staging_ = std::move(other.staging_);
    session_dir_ = std::move(other.session_dir_);
    limits_ = other.limits_;
    current_ = std::move(other.current_);
    syncer_ = std::move(other.syncer_);
    staged_ = std::move(other.staged_);
    skipped_ = std::move(other.skipped_);
    skipped_beyond_ = other.skipped_beyond_;
    folders_ = std::move(other.folders_);
    accepted_bytes_ = other.accepted_bytes_;
    accepted_files_ = other.accepted_files_;
    folders_made_ = other.folders_made_;
    cap_reached_ = other.cap_reached_;
    entries_seen = other.entries_seen;
    walk_stopped = other.walk_stopped;
    other.staging_.clear();
  }
  return *this;
}

AttachBatch::~AttachBatch() {
  current_.reset();
  syncer_.reset();
  if (!staging_.empty()) remove_quietly(staging_);
}

std::optional<SkipReason> AttachBatch::limit_reason(std::uint64_t size) const {
  if (size > limits_.max_file_bytes) return SkipReason::too_large;
  if (cap_reached_ || accepted_files_ + 1 > limits_.max_files ||
      saturating_add(size, accepted_bytes_) > limits_.max_action_bytes) {
    return SkipReason::cap;
  }
  return std::nullopt;
}

void AttachBatch::note_skip(SkipReason reason) {
  if (reason == SkipReason::cap) cap_reached_ = true;
}

void AttachBatch::accept(std::uint64_t size) {
  accepted_bytes_ += size;
  accepted_files_ += 1;
}

std::uint64_t SkipCounts::total() const { return std::accumulate(by_reason.begin(), by_reason.end(), std::uint64_t{0}); }

void AttachBatch::add_skipped(Skipped entry) {
  if (skipped_.size() < kMaxActionSkipped) {
    skipped_.push_back(std::move(entry));
  } else {
    skipped_beyond_.by_reason[static_cast<std::size_t>(entry.reason)] += 1;
  }
}

void AttachBatch::add_folder_skipped(std::vector<Skipped>& skipped, Skipped entry) {
  if (skipped.size() < kMaxFolderSkipped) {
    skipped.push_back(std::move(entry));
  } else {
    skipped_beyond_.by_reason[static_cast<std::size_t>(entry.reason)] += 1;
  }
}

bool AttachBatch::past_cap() const { return cap_reached_ && (!current_ || !current_->on_disk); }

bool AttachBatch::writes_chunk() const { return current_ && !current_->reason; }

std::unique_ptr<AttachBatch::CurrentFile> AttachBatch::skipped_from_start(std::string name, SkipReason reason) {
  auto file = std::make_unique<AttachBatch::CurrentFile>();
  file->name = std::move(name);
  file->reason = reason;
  file->on_disk = false;
  return file;
}

std::expected<void, StoreError> AttachBatch::begin_upload_file(std::string_view name,
                                                               std::optional<std::string_view> declared_type) {
  if (auto finished = finish_staged_file(); !finished) return finished;
  if (cap_reached_) {
    // Past the cap the file is only named in the answer: no staging folder, no id.
    current_ = skipped_from_start(clean_file_name(name), SkipReason::cap);
    return {};
  }
  auto file = std::make_unique<CurrentFile>();
  file->name = clean_file_name(name);
  file->id = mint_attachment_id();
  const fs::path dir = staging_ / file->id;
  if (auto made = make_dirs(dir); !made) return made;
  file->path = dir / file->name;
  auto fd = create_for_writing(file->path, file->path);
  if (!fd) return std::unexpected(clients_name_refused(std::move(fd.error()), name));
  file->fd = std::move(*fd);
  if (declared_type) file->declared_type = std::string(*declared_type);
  current_ = std::move(file);
  return {};
}

std::expected<void, StoreError> AttachBatch::begin_folder_member(std::string_view member_path,
                                                                 std::optional<std::string_view> declared_type) {
  if (auto finished = finish_staged_file(); !finished) return finished;
  auto components = split_member_path(member_path);
  if (!components) return std::unexpected(StoreError::message("bad relative path " + std::string(member_path)));

  auto folder_it = std::ranges::find(folders_, (*components)[0], &StagedFolder::name);
  if (folder_it == folders_.end()) {
    if (cap_reached_ || folders_made_ + 1 > limits_.max_files) {
      // No new folder attachment past the cap: the member is named in the action's own list.
      current_ = skipped_from_start(join_member_path(*components), SkipReason::cap);
      return {};
    }
    StagedFolder folder;
    folder.id = mint_attachment_id();
    folder.name = (*components)[0];
    if (auto made = make_dirs(staging_ / folder.id / folder.name); !made) {
      return std::unexpected(clients_name_refused(std::move(made.error()), member_path));
    }
    folders_made_ += 1;
    folders_.push_back(std::move(folder));
    folder_it = std::prev(folders_.end());
  }
  StagedFolder& folder = *folder_it;

  for (std::size_t i = 1; i < components->size(); ++i) {
    auto reason = clutter_reason((*components)[i]);
    if (!reason) continue;
    std::string prefix = (*components)[0];
    for (std::size_t j = 1; j <= i; ++j) prefix += "/" + (*components)[j];
    bool is_file = i + 1 == components->size();
    if (is_file || folder.skipped_prefixes.insert(prefix).second) {
      add_folder_skipped(folder.skipped, {std::move(prefix), *reason});
    }
    return {};
  }

  std::string joined = join_member_path(*components);
  // Limits are checked before anything is made: past the cap, or with more folders than the
  // action may make, the member is skipped and leaves nothing behind.
  std::vector<std::string> new_dirs;
  if (!cap_reached_) {
    std::string dir;
    for (std::size_t i = 1; i + 1 < components->size(); ++i) {
      if (!dir.empty()) dir.push_back('/');
      dir += (*components)[i];
      if (!folder.dirs_made.contains(dir)) new_dirs.push_back(dir);
    }
  }
  if (cap_reached_ || folders_made_ + new_dirs.size() > limits_.max_files) {
    current_ = skipped_from_start(components->back(), SkipReason::cap);
    current_->folder = static_cast<std::size_t>(folder_it - folders_.begin());
    current_->member_path = std::move(joined);
    return {};
  }
  bool repeated = false;
  if (auto given = folder.member_for_path.find(member_path); given != folder.member_for_path.end()) {
    // The same path sent again: it replaces its earlier copy.
    repeated = true;
    components->back() = given->second.substr(given->second.rfind('/') + 1);
    joined = given->second;
  } else {
    // Another path that cleans to a name already taken (a<b.txt and a?b.txt both give a_b.txt)
    // is kept beside it under a numbered name, never in its place.
    const std::string cleaned_name = components->back();
    const std::string parent = joined.substr(0, joined.size() - cleaned_name.size());
    for (int n = 2; folder.member_paths_taken.contains(joined); ++n) {
      components->back() = numbered_file_name(cleaned_name, n);
      joined = parent + components->back();
    }
    folder.member_paths_taken.insert(joined);
    folder.member_for_path.emplace(std::string(member_path), joined);
  }
  auto file = std::make_unique<CurrentFile>();
  fs::path target = staging_ / folder.id;
  for (const std::string& component : *components) target /= component;
  if (auto made = make_dirs(target.parent_path()); !made) {
    return std::unexpected(clients_name_refused(std::move(made.error()), member_path));
  }
  folders_made_ += new_dirs.size();
  for (const std::string& dir : new_dirs) folder.dirs_made.insert(dir);
  file->made_dirs = std::move(new_dirs);
  // Only a repeated path has an earlier copy to keep until the new one is complete; any other
  // member is written where it belongs.
  file->path = repeated ? staging_ / kMemberPart : target;
  auto fd = create_for_writing(file->path, target);
  if (!fd) return std::unexpected(clients_name_refused(std::move(fd.error()), member_path));
  file->fd = std::move(*fd);
  file->target = std::move(target);
  file->id = folder.id;
  file->name = components->back();
  file->folder = static_cast<std::size_t>(folder_it - folders_.begin());
  file->member_path = std::move(joined);
  if (declared_type) file->declared_type = std::string(*declared_type);
  current_ = std::move(file);
  return {};
}

std::expected<void, StoreError> AttachBatch::write_upload_chunk(std::string_view bytes) {
  if (!current_) return {};
  CurrentFile& file = *current_;
  file.bytes = saturating_add(file.bytes, bytes.size());
  if (file.reason) return {};
  // A file begun after a cap already carries that reason, so the shared check gives the rest.
  file.reason = limit_reason(file.bytes);
  if (file.reason) {
    file.fd.reset();
    std::error_code code;
    fs::remove(file.path, code);
    return {};
  }
  if (file.head.size() < kHeadBytes) file.head.append(bytes.substr(0, kHeadBytes - file.head.size()));
  file.sha.update(bytes);
  return write_all_to_file(file.fd.get(), bytes, file.target.empty() ? file.path : file.target);
}

std::expected<void, StoreError> AttachBatch::finish_staged_file() {
  if (!current_) return {};
  std::unique_ptr<CurrentFile> file = std::move(current_);
  return file->folder ? finish_member(*file) : finish_plain(*file);
}

std::expected<void, StoreError> AttachBatch::finish_member(CurrentFile& file) {
  StagedFolder& folder = folders_[*file.folder];
  if (file.reason) {
    file.fd.reset();
    if (file.on_disk) {
      std::error_code code;
      fs::remove(file.path, code);
      // The folders this member made go with it, deepest first (one still holding anything
      // stays, and stays counted).
      const fs::path root = staging_ / folder.id / folder.name;
      for (auto dir = file.made_dirs.rbegin(); dir != file.made_dirs.rend(); ++dir) {
        if (!fs::remove(root / *dir, code) || code) break;
        folder.dirs_made.erase(*dir);
        folders_made_ -= 1;
      }
    }
    note_skip(*file.reason);
    add_folder_skipped(folder.skipped, {file.member_path, *file.reason});
    return {};
  }
  sync_later(std::move(file.fd), file.target);
  if (file.path != file.target) {
    if (auto moved = platform::rename_replacing_file(file.path, file.target); !moved) {
      return std::unexpected(StoreError::io(file.target, moved.error()));
    }
  }
  auto earlier = std::ranges::find(folder.members, file.member_path, &FolderMember::path);
  if (earlier != folder.members.end()) {
    folder.bytes -= earlier->size;
    accepted_bytes_ -= earlier->size;
    accepted_files_ -= 1;
    folder.members.erase(earlier);
  }
  folder.bytes += file.bytes;
  folder.members.push_back({file.member_path, file.bytes, file.sha.finish_hex()});
  accept(file.bytes);
  return {};
}

std::expected<void, StoreError> AttachBatch::finish_plain(CurrentFile& file) {
  if (file.reason) {
    file.fd.reset();
    note_skip(*file.reason);
    if (file.on_disk) remove_quietly(staging_ / file.id);
    add_skipped({file.name, *file.reason});
    return {};
  }
  sync_later(std::move(file.fd), file.path);
  accept(file.bytes);
  StagedAttachment staged;
  staged.kind = AttachmentKind::file;
  staged.id = file.id;
  staged.name = file.name;
  staged.content_hash = "sha256:" + file.sha.finish_hex();
  if (auto known = media_type_for_name(file.name)) {
    staged.mime = std::string(*known);
  } else if (file.declared_type && *file.declared_type != "application/octet-stream" &&
             is_single_media_type(*file.declared_type)) {
    // Only one valid type is taken: a list or a mangled one would be served as it stands,
    // under the first type's rules ("image/gif, text/html" would escape the sandbox).
    staged.mime = file.declared_type;
  }
  staged.size = file.bytes;
  staged.read_as = read_as_for(file.name, file.head);
  staged_.push_back(std::move(staged));
  return {};
}

bool is_staging_folder_of(std::string_view folder_name, std::string_view chat_id) {
  // "{chatId}-{stg id}": the staging id holds no "-", so the chat id is everything before the
  // last "-". A plain prefix test would take session "a-b"'s folders for session "a"'s.
  const std::size_t dash = folder_name.rfind('-');
  return dash != std::string_view::npos && folder_name.substr(0, dash) == chat_id &&
         folder_name.substr(dash + 1).starts_with("stg_");
}

std::expected<AttachBatch, StoreError> prepare_upload_staging(const fs::path& attachments_dir, std::string_view chat_id,
                                                              AttachLimits limits) {
  if (!base::is_safe_file_id(chat_id)) return std::unexpected(StoreError::unsafe_file_id(std::string(chat_id)));
  const fs::path staging_root = attachments_dir / kStagingFolder;
  // Durably made (the first upload makes the attachments folder itself): the copies moved out
  // of it later are flushed into folders that are on the disk.
  if (auto made = ensure_dir_durable(staging_root); !made) return std::unexpected(StoreError::io(staging_root, made.error()));
  // Staging folders of this session that an earlier run left behind (a crash).
  const std::string prefix = std::string(chat_id) + "-";
  std::error_code code;
  fs::directory_iterator it;
  if (is_folder_not_link(staging_root)) it = fs::directory_iterator(staging_root, code);
  if (!code) {
    for (; it != fs::directory_iterator(); it.increment(code)) {
      if (code) break;
      if (is_staging_folder_of(it->path().filename().native(), chat_id)) remove_quietly(it->path());
    }
  }
  const fs::path staging = staging_root / (prefix + base::new_id("stg"));
  if (auto made = make_dirs(staging); !made) return std::unexpected(made.error());
  return AttachBatch(staging, attachments_dir / chat_id, limits);
}

std::string mint_attachment_id() { return base::new_id("att"); }

void order_folder_members(std::vector<FolderMember>& members) {
  if (members.size() < 2) return;
  struct Key {
    std::vector<std::string> pieces;
    std::size_t position;
  };
  std::vector<Key> keys;
  keys.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    Key key{{}, i};
    std::string_view path = members[i].path;
    while (true) {
      std::size_t slash = path.find('/');
      key.pieces.push_back(base::to_lower(path.substr(0, slash)));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    keys.push_back(std::move(key));
  }
  std::ranges::sort(keys, [](const Key& a, const Key& b) {
    auto order = std::lexicographical_compare_three_way(
        a.pieces.begin(), a.pieces.end(), b.pieces.begin(), b.pieces.end(),
        [](const std::string& x, const std::string& y) { return base::compare_bytes(x, y); });
    if (order != 0) return order < 0;
    return a.position < b.position;
  });
  std::vector<FolderMember> ordered;
  ordered.reserve(members.size());
  for (const Key& key : keys) ordered.push_back(std::move(members[key.position]));
  members = std::move(ordered);
}

std::string folder_content_hash(std::string_view folder_name, const std::vector<FolderMember>& members) {
  base::Sha256 sha;
  sha.update(folder_name);
  for (const FolderMember& member : members) {
    sha.update("\n");
    sha.update(member.path);
    sha.update(std::string_view("\0", 1));
    sha.update(std::to_string(member.size));
    sha.update(std::string_view("\0", 1));
    sha.update(member.digest);
  }
  return "sha256:" + sha.finish_hex();
}

std::vector<TreeEntry> preview_entries(const std::vector<FolderMember>& members, std::size_t limit) {
  std::vector<TreeEntry> preview;
  for (std::size_t i = 0; i < members.size() && i < limit; ++i) preview.push_back({members[i].path, members[i].size});
  return preview;
}

StagedAttachment staged_folder(std::string id, std::string name, const std::vector<FolderMember>& members,
                               std::vector<Skipped> skipped, std::uint64_t bytes) {
  StagedAttachment staged;
  staged.kind = AttachmentKind::folder;
  staged.file_count = members.size();
  staged.id = std::move(id);
  staged.content_hash = folder_content_hash(name, members);
  staged.preview = preview_entries(members, kMaxPreviewEntries);
  staged.name = std::move(name);
  staged.skipped = std::move(skipped);
  staged.size = bytes;
  return staged;
}


namespace {

const AttachmentRecord* find_shared_copy(const StagedAttachment& staged, const std::vector<AttachmentRecord>& session,
                                         const std::vector<AttachmentRecord>& made) {
  auto matches = [&](const AttachmentRecord& record) {
    if (record.kind != staged.kind || record.content_hash != staged.content_hash) return false;
    return staged.kind == AttachmentKind::file || record.name == staged.name;
  };
  for (const auto* list : {&session, &made}) {
    for (const AttachmentRecord& record : *list) {
      if (matches(record)) return &record;
    }
  }
  return nullptr;
}

}  // namespace

std::expected<CommittedAttachments, StoreError> commit_attach_batch(AttachBatch batch,
                                                                    const std::vector<AttachmentRecord>& session_records,
                                                                    std::string_view created_at) {
  if (auto finished = batch.finish_staged_file(); !finished) return std::unexpected(finished.error());
  for (AttachBatch::StagedFolder& folder : batch.folders_) {
    order_folder_members(folder.members);
    batch.staged_.push_back(
        staged_folder(folder.id, folder.name, folder.members, std::move(folder.skipped), folder.bytes));
  }
  // The folders that hold the copies' names are flushed with the copies, before the copies
  // move: the records saved next name them, so they must outlast a power loss.
  for (const StagedAttachment& staged : batch.staged_) {
    const fs::path copy = batch.staging_ / staged.id;
    if (auto queued = batch.sync_folder_later(copy); !queued) return std::unexpected(queued.error());
    if (staged.kind != AttachmentKind::folder) continue;
    std::error_code code;
    fs::recursive_directory_iterator walk(copy, code);  // links are not followed
    for (; !code && walk != fs::recursive_directory_iterator(); walk.increment(code)) {
      if (walk->is_symlink(code) || !walk->is_directory(code)) continue;
      if (auto queued = batch.sync_folder_later(walk->path()); !queued) return std::unexpected(queued.error());
    }
    if (code) return std::unexpected(StoreError::io(copy, code));
  }
  if (auto synced = batch.wait_for_syncs(); !synced) return std::unexpected(synced.error());
  if (auto made = ensure_dir_durable(batch.session_dir_); !made) {
    return std::unexpected(StoreError::io(batch.session_dir_, made.error()));
  }

  CommittedAttachments done;
  for (StagedAttachment& staged : batch.staged_) {
    AttachmentRecord record;
    if (const AttachmentRecord* shared = find_shared_copy(staged, session_records, done.records)) {
      record.path = shared->path;
      remove_quietly(batch.staging_ / staged.id);
    } else {
      const fs::path destination = batch.session_dir_ / staged.id;
      std::error_code code;
      fs::rename(batch.staging_ / staged.id, destination, code);
      if (code) return std::unexpected(StoreError::io(destination, code));
      done.moved_ids.push_back(staged.id);
      record.path = staged.id + "/" + staged.name;
    }
    record.id = std::move(staged.id);
    record.name = std::move(staged.name);
    record.kind = staged.kind;
    record.mime = std::move(staged.mime);
    record.size = staged.size;
    record.file_count = staged.file_count;
    record.skipped.items = std::move(staged.skipped);
    record.created_at = std::string(created_at);
    record.content_hash = std::move(staged.content_hash);
    record.read_as = staged.read_as;
    record.preview.items = std::move(staged.preview);
    done.records.push_back(std::move(record));
  }
  // The moves themselves, before the records that name the copies are saved.
  if (!done.moved_ids.empty()) flush_folder_after_change(batch.session_dir_);
  return done;
}

}  // namespace corvanel::store::attachments
