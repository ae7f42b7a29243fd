#include "app/exports/download.h"

#include "app/exports/document.h"
#include "notebook/export_items.h"
#include "app/sessions/text.h"
#include "app/sessions/actions.h"
#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/log.h"
#include "base/zip_writer.h"
#include "platform/files.h"
#include "store/attachments/names.h"
#include "store/attachments/store.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace corvanel::app {
namespace {

using notebook::ExportAttachment;
using notebook::ExportFigure;
using notebook::LatexExport;
using notebook::export_attachment_names;
using notebook::export_file_slug;

constexpr std::string_view kLogTarget = "corvanel_api::routes::chats";

// Reads the measured files again in archive order, one block per call, checking each against
// its measure: the same size and CRC-32, and nothing past its end. Calls never overlap (the
// archive asks for the next block once the last one has come back).
class FileRereader {
 public:
  struct Block {
    std::string bytes;
    bool last_of_file = false;
    bool failed = false;
  };

  explicit FileRereader(std::vector<MeasuredAttachmentFile> files) : files_(std::move(files)) {}

  bool finished() const { return index_ == files_.size(); }

  // Fills `buffer` (its memory reused) with the next block. Blocks.
  Block read_next(std::string buffer) {
    const MeasuredAttachmentFile& file = files_.at(index_);
    if (!fd_.valid()) {
      auto fd = platform::open_regular_no_follow(file.path);
      if (!fd) return fail(file, fd.error().message());
      fd_ = std::move(*fd);
    }
    Block block{std::move(buffer)};
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kExportReadBlock, file.size - done_));
    block.bytes.resize(want);
    std::size_t got = 0;
    while (got < want) {
      auto n = platform::read_some(fd_.get(), std::span<char>(block.bytes.data() + got, want - got));
      if (!n) return fail(file, n.error().message());
      if (*n == 0) return fail(file, "the file is shorter than when it was measured");
      got += *n;
    }
    crc_ = base::zip_crc32(crc_, block.bytes);
    done_ += want;
    if (done_ < file.size) return block;
    char probe = 0;
    auto extra = platform::read_some(fd_.get(), std::span<char>(&probe, 1));
    if (!extra) return fail(file, extra.error().message());
    if (*extra != 0) return fail(file, "the file is longer than when it was measured");
    if (crc_ != file.crc32) return fail(file, "the file's content changed since it was measured");
    block.last_of_file = true;
    fd_.reset();
    done_ = 0;
    crc_ = 0;
    ++index_;
    return block;
  }

 private:
  static Block fail(const MeasuredAttachmentFile& file, std::string_view cause) {
    log::warn(kLogTarget, "attachment changed during the export file={} error={}", file.path.string(), cause);
    return Block{{}, false, true};
  }

  std::vector<MeasuredAttachmentFile> files_;
  std::size_t index_ = 0;
  platform::UniqueFd fd_;
  std::uint64_t done_ = 0;
  std::uint32_t crc_ = 0;
};

// The archive: the document and figures from memory, the attachment files from the rereader.
// While the connection writes one block, the next is read on the blocking pool.
class StreamedArchive final : public ExportArchive {
 public:
  StreamedArchive(base::ZipPlan plan, std::vector<std::string> in_memory, std::vector<MeasuredAttachmentFile> files)
      : plan_(std::move(plan)),
        in_memory_(std::move(in_memory)),
        rereader_(std::make_shared<FileRereader>(std::move(files))) {
    auto [tx, rx] = base::unbounded_channel<FileRereader::Block>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  std::uint64_t size() const override { return plan_.archive_size(); }

  boost::asio::awaitable<std::optional<std::string_view>> next() override {
    const std::size_t count = plan_.entries().size();
    for (;;) {
      switch (phase_) {
        case Phase::header:
          if (entry_ == count) {
            phase_ = Phase::tail;
            continue;
          }
          current_ = plan_.local_header(entry_);
          phase_ = Phase::data;
          co_return std::string_view(current_);
        case Phase::data: {
          if (entry_ < in_memory_.size()) {
            const std::string& bytes = in_memory_[entry_];
            finish_entry();
            if (bytes.empty()) continue;
            co_return std::string_view(bytes);
          }
          auto ex = co_await boost::asio::this_coro::executor;
          if (!reading_) start_read(ex, {});
          auto block = co_await rx_.receive();
          reading_ = false;
          if (!block || block->failed) co_return std::nullopt;
          if (block->last_of_file) finish_entry();
          // The block the connection has written holds the next one, read while this one is
          // written: two buffers in turn.
          std::string written = std::move(current_);
          current_ = std::move(block->bytes);
          if (!rereader_->finished()) start_read(ex, std::move(written));
          if (current_.empty()) continue;
          co_return std::string_view(current_);
        }
        case Phase::tail:
          current_ = plan_.tail();
          phase_ = Phase::done;
          co_return std::string_view(current_);
        case Phase::done:
          co_return std::string_view();
      }
    }
  }

 private:
  enum class Phase { header, data, tail, done };

  void finish_entry() {
    ++entry_;
    phase_ = Phase::header;
  }

  void start_read(const boost::asio::any_io_executor& ex, std::string buffer) {
    reading_ = true;
    // The job holds the rereader and the channel itself: a download dropped meanwhile leaves
    // it nothing to touch but its own handles.
    boost::asio::post(base::blocking_pool_for(ex), [rereader = rereader_, tx = tx_, buffer = std::move(buffer)]() mutable {
      FileRereader::Block block;
      try {
        block = rereader->read_next(std::move(buffer));
      } catch (const std::exception& error) {
        log::warn(kLogTarget, "attachment could not be read again for the export error={}", error.what());
        block.failed = true;
      }
      (void)tx.send(std::move(block));
    });
  }

  base::ZipPlan plan_;
  std::vector<std::string> in_memory_;  // the first entries' bytes: the document, then the figures
  std::shared_ptr<FileRereader> rereader_;
  base::UnboundedSender<FileRereader::Block> tx_;
  base::Receiver<FileRereader::Block> rx_;
  bool reading_ = false;
  std::size_t entry_ = 0;
  Phase phase_ = Phase::header;
  std::string current_;
};

// The files of every attachment packed under its name, in order: a file attachment's copy at
// its archive path, a folder's files under it.
std::vector<ExportAttachmentFile> attachment_files(const store::session::SessionRecord& record,
                                                   const store::attachments::AttachmentStore& attachments,
                                                   std::string_view chat_id) {
  std::vector<ExportAttachmentFile> files;
  for (const ExportAttachment& entry : export_attachment_names(record)) {
    if (!entry.first_use) continue;
    for (auto& path : attachments.attachment_file_paths(chat_id, *entry.attachment)) {
      std::string name = entry.archive_path;
      // A member's names are made fit for the disk one by one, as the attachments' own: a "\"
      // in one would be a folder to an unpacker on Windows.
      for (std::size_t start = 0; !path.relative_path.empty() && start <= path.relative_path.size();) {
        const std::size_t slash = std::min(path.relative_path.find('/', start), path.relative_path.size());
        name += '/';
        store::attachments::sanitize_file_name_chars(std::string_view(path.relative_path).substr(start, slash - start),
                                                     name);
        start = slash + 1;
      }
      files.push_back({std::move(name), std::move(path.absolute_path)});
    }
  }
  return files;
}

}  // namespace

std::expected<SessionDownload, Refusal> prepare_session_download(const store::session::ChatStore& chats,
                                                                 const store::attachments::AttachmentStore& attachments,
                                                                 std::string_view chat_id, ExportFormat format,
                                                                 tools::citation::CitationStyle style) {
  auto record = find_session(chats, chat_id);
  if (!record) return std::unexpected(std::move(record.error()));

  const bool latex = format == ExportFormat::latex;
  SessionDownload download;
  const std::string slug = export_file_slug(record->title);
  std::vector<ExportFigure> figures;
  std::string document;
  if (latex) {
    LatexExport exported = export_session_latex(*record, style);
    document = std::move(exported.document);
    figures = std::move(exported.figures);
  } else {
    document = export_session_markdown(*record, style);
  }

  auto measured = read_export_attachments(attachment_files(*record, attachments, chat_id));
  if (!measured) {
    return std::unexpected(refuse_plain(RefusalKind::store_failure,
                                        "attachment could not be read for the export: " + measured.error().entry_name));
  }
  if (measured->empty() && figures.empty()) {
    download.file_name = slug + (latex ? ".tex" : ".md");
    download.content_type = latex ? "application/x-tex" : "text/markdown; charset=utf-8";
    download.text = std::move(document);
    return download;
  }

  std::vector<base::ZipEntryInfo> layout;
  std::vector<std::string> in_memory;
  layout.push_back({latex ? "session.tex" : "session.md", document.size(), base::zip_crc32(0, document)});
  in_memory.push_back(std::move(document));
  for (ExportFigure& figure : figures) {
    layout.push_back({std::move(figure.path), figure.svg.size(), base::zip_crc32(0, figure.svg)});
    in_memory.push_back(std::move(figure.svg));
  }
  for (const MeasuredAttachmentFile& file : *measured) layout.push_back({file.entry_name, file.size, file.crc32});
  auto plan = base::ZipPlan::make(std::move(layout));
  if (!plan) {
    return std::unexpected(refuse_plain(RefusalKind::store_failure, "the export archive could not be made: " + plan.error().message));
  }
  download.file_name = slug + ".zip";
  download.content_type = "application/zip";
  download.archive = std::make_shared<StreamedArchive>(std::move(*plan), std::move(in_memory), std::move(*measured));
  return download;
}

}  // namespace corvanel::app
