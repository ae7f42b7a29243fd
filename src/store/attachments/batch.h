#pragma once
// One attach action: files are written under the action's staging folder while they are
// hashed, counted against the action's limits and, when they break a limit or look like
// clutter, left out with a reason; the commit turns the staged copies into records, moving
// each copy into the session folder or sharing an identical copy the session already has.
//
//   auto batch = prepare_upload_staging(store.root(), chat_id, kAttachLimits);
//   batch->begin_upload_file("notes.txt", "text/plain");
//   batch->write_upload_chunk(bytes);              // as the body streams in
//   batch->finish_staged_file();
//   auto skipped = batch->skipped();               // for the answer
//   auto done = commit_attach_batch(std::move(*batch), session.attachments.items, now_iso_timestamp());
//
// A batch belongs to one worker, which holds the session's attach lock from before the batch
// is made until its records are saved. Destroying a batch removes its staging folder with
// everything still in it. Limits never fail an operation: a file over a limit becomes a
// Skipped entry and the action goes on.
#include "base/crypto.h"
#include "platform/unique_fd.h"
#include "store/attachments/record.h"
#include "store/store_error.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store::attachments {

struct AttachLimits {
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_action_bytes = 0;
  std::uint64_t max_files = 0;
};
// What both attachment routes pass ("100 MB" per file, "500 MB / 2,000 files" per action).
inline constexpr AttachLimits kAttachLimits{104'857'600, 524'288'000, 2'000};

inline constexpr std::size_t kMaxFolderSkipped = 1000;
// The action's own list of left-out files keeps its first entries; the others are only counted.
inline constexpr std::size_t kMaxActionSkipped = 1000;

// Left-out files counted per reason (indexed by SkipReason).
struct SkipCounts {
  std::array<std::uint64_t, 5> by_reason{};
  std::uint64_t total() const;
  std::uint64_t of(SkipReason reason) const { return by_reason[static_cast<std::size_t>(reason)]; }
};
inline constexpr std::size_t kMaxPreviewEntries = 200;

// One file of a folder: its path begins with the folder's name.
struct FolderMember {
  std::string path;
  std::uint64_t size = 0;
  std::string digest;  // SHA-256, 64 lower-case hex digits
};

// A finished copy waiting in staging under its id.
struct StagedAttachment {
  AttachmentKind kind = AttachmentKind::file;
  std::optional<std::uint64_t> file_count;
  std::string id;
  std::string name;
  std::vector<Skipped> skipped;
  std::string content_hash;
  std::vector<TreeEntry> preview;
  std::optional<std::string> mime;
  std::uint64_t size = 0;
  std::optional<ReadAs> read_as;
};

struct CommittedAttachments {
  std::vector<AttachmentRecord> records;  // in staged order
  std::vector<std::string> moved_ids;     // storage folders moved into the session folder
};

class AttachBatch {
 public:
  AttachBatch(AttachBatch&&) noexcept;
  AttachBatch& operator=(AttachBatch&&) noexcept;
  AttachBatch(const AttachBatch&) = delete;
  AttachBatch& operator=(const AttachBatch&) = delete;
  ~AttachBatch();

  // Uploads. Each begin finishes the previous file first.
  [[nodiscard]] std::expected<void, StoreError> begin_upload_file(std::string_view name,
                                                                  std::optional<std::string_view> declared_type);
  // `member_path` is "folder/sub/file"; a refused path fails with "bad relative path <path>".
  // The limits come before anything is made: past the cap, a member is skipped as cap (one of a
  // folder not yet begun is named in the action's own list, no new folder attachment), and so
  // is one whose folders would take the folders the action made past max_files. A skipped
  // member leaves nothing behind, the folders it made included.
  [[nodiscard]] std::expected<void, StoreError> begin_folder_member(std::string_view member_path,
                                                                    std::optional<std::string_view> declared_type);
  // Bytes without a current file, or of a file already over a limit, are only counted.
  [[nodiscard]] std::expected<void, StoreError> write_upload_chunk(std::string_view bytes);
  [[nodiscard]] std::expected<void, StoreError> finish_staged_file();

  // The plain files left out so far: the first kMaxActionSkipped of them. skipped_beyond counts
  // the left-out entries that no list names: the action's own past kMaxActionSkipped, and a
  // folder's past the kMaxFolderSkipped its record keeps.
  const std::vector<Skipped>& skipped() const { return skipped_; }
  const SkipCounts& skipped_beyond() const { return skipped_beyond_; }
  // Past the cap, with nothing of the current file on disk: beginning a file or a member, and
  // writing its bytes, then touch no file (they are only counted).
  bool past_cap() const;
  // Whether write_upload_chunk would write to (or remove) a file now.
  bool writes_chunk() const;
  const std::filesystem::path& staging_dir() const { return staging_; }

  // For imports of local paths (store/attach_import.h).
  const AttachLimits& limits() const { return limits_; }
  // too_large over the per-file limit; cap when the action's totals are used up or any file
  // was already capped. Marks nothing: callers call note_skip with the reason they use.
  std::optional<SkipReason> limit_reason(std::uint64_t size) const;
  void note_skip(SkipReason reason);  // a cap stops every later file of the action
  void accept(std::uint64_t size);
  void add_skipped(Skipped entry);
  // Appends to a folder's skipped list, which holds at most kMaxFolderSkipped entries; the
  // ones past it are counted in skipped_beyond.
  void add_folder_skipped(std::vector<Skipped>& skipped, Skipped entry);
  void add_staged(StagedAttachment staged) { staged_.push_back(std::move(staged)); }
  bool cap_reached() const { return cap_reached_; }
  std::uint64_t entries_seen = 0;  // directory entries looked at by folder walks
  bool walk_stopped = false;       // set once: ends every walk of the action

 private:
  struct CurrentFile;
  class Syncer;
  struct StagedFolder {
    std::string id;
    std::string name;
    std::vector<FolderMember> members;
    std::vector<Skipped> skipped;
    std::set<std::string> skipped_prefixes;
    // Member paths as given -> the cleaned member path each was stored under, and the cleaned
    // paths taken: two paths that clean alike are both kept, the later one numbered.
    std::map<std::string, std::string, std::less<>> member_for_path;
    std::set<std::string, std::less<>> member_paths_taken;
    // The folders made below the folder's own, as paths below it ("sub", "sub/deeper").
    std::set<std::string, std::less<>> dirs_made;
    std::uint64_t bytes = 0;
  };

  AttachBatch(std::filesystem::path staging, std::filesystem::path session_dir, AttachLimits limits);
  // A file or member begun past a limit: nothing is made for it, its bytes are only counted,
  // and its end records it as skipped.
  static std::unique_ptr<CurrentFile> skipped_from_start(std::string name, SkipReason reason);
  [[nodiscard]] std::expected<void, StoreError> finish_member(CurrentFile& file);
  [[nodiscard]] std::expected<void, StoreError> finish_plain(CurrentFile& file);
  // A finished staging file is flushed and closed beside the batch's further work; the commit
  // waits for all of them (the first failure fails it).
  void sync_later(platform::UniqueFd fd, std::filesystem::path reported);
  // The same for a folder's entries.
  [[nodiscard]] std::expected<void, StoreError> sync_folder_later(const std::filesystem::path& folder);
  [[nodiscard]] std::expected<void, StoreError> wait_for_syncs();

  friend std::expected<AttachBatch, StoreError> prepare_upload_staging(const std::filesystem::path& attachments_dir,
                                                                       std::string_view chat_id, AttachLimits limits);
  friend std::expected<CommittedAttachments, StoreError> commit_attach_batch(
      AttachBatch batch, const std::vector<AttachmentRecord>& session_records, std::string_view created_at);

  std::filesystem::path staging_;
  std::filesystem::path session_dir_;
  AttachLimits limits_;
  std::unique_ptr<CurrentFile> current_;
  std::unique_ptr<Syncer> syncer_;
  std::vector<StagedAttachment> staged_;
  std::vector<Skipped> skipped_;
  std::vector<StagedFolder> folders_;
  SkipCounts skipped_beyond_;
  std::uint64_t accepted_bytes_ = 0;
  std::uint64_t accepted_files_ = 0;
  // Folders an upload's members made (their folders' own included): at most max_files, so
  // that a deep path's folders cannot cost more than the files the action may store.
  std::uint64_t folders_made_ = 0;
  bool cap_reached_ = false;
};

// A fresh batch in attachments/.staging/{chatId}-{stg id}; staging folders of the session's
// earlier actions that a crash left behind are removed first. Fails with the unsafe-file-id
// error or an I/O error.
[[nodiscard]] std::expected<AttachBatch, StoreError> prepare_upload_staging(
    const std::filesystem::path& attachments_dir, std::string_view chat_id, AttachLimits limits);

// Whether a name in attachments/.staging is a staging folder of exactly this session:
// "a-stg_…" is session "a"'s, "a-b-stg_…" is not.
bool is_staging_folder_of(std::string_view folder_name, std::string_view chat_id);

// Finishes the current file, turns the staged folders into entries after the plain files,
// and commits everything into the session folder. Consumes the batch. What it answers is on
// the disk: the copies, their folders' entries and their moves into the session folder.
[[nodiscard]] std::expected<CommittedAttachments, StoreError> commit_attach_batch(
    AttachBatch batch, const std::vector<AttachmentRecord>& session_records, std::string_view created_at);

std::string mint_attachment_id();

// Sorts members by path split at "/", each piece lower-cased, pieces compared by bytes, a
// shorter list first; equal keys keep their order (a depth-first walk in folded name order).
void order_folder_members(std::vector<FolderMember>& members);

// "sha256:" and the SHA-256 of the folder's name followed, per member, by "\n", its path,
// NUL, its size in decimal, NUL and its digest.
std::string folder_content_hash(std::string_view folder_name, const std::vector<FolderMember>& members);

// The first `limit` members as preview entries.
std::vector<TreeEntry> preview_entries(const std::vector<FolderMember>& members, std::size_t limit);

// A walked or uploaded folder as a staged entry: its members in their final order give the
// file count, content hash and preview.
StagedAttachment staged_folder(std::string id, std::string name, const std::vector<FolderMember>& members,
                               std::vector<Skipped> skipped, std::uint64_t bytes);

}  // namespace corvanel::store::attachments
