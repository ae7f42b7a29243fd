#pragma once
// A session's download, as the export routes send it: the bare document (Markdown, or LaTeX
// without figures) when nothing goes beside it, else a ZIP archive of the document, the LaTeX
// figures and the sent attachments' files ("session.md" or "session.tex", then figures/, then
// attachments/).
//
// The archive is never held whole: its attachment files are read once to learn their sizes
// and CRC-32s (so the length is known before the first byte goes out), then read again block
// by block while it is sent, a few megabytes in memory at any time. A file that changed in
// between cannot be sent as the header promised: the archive then ends unfinished.
#include "app/refusal.h"
#include "tools/citation/format.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::store::attachments {
class AttachmentStore;
}
namespace corvanel::store::session {
class ChatStore;
}

namespace corvanel::app {

enum class ExportFormat { markdown, latex };

class ExportArchive {
 public:
  virtual ~ExportArchive() = default;
  virtual std::uint64_t size() const = 0;
  // The next block, valid until the next call; an empty block after the last one. None when
  // an attachment file could not be read again or no longer matches what was measured (the
  // warning "attachment changed during the export" is logged): the download must end
  // unfinished.
  virtual boost::asio::awaitable<std::optional<std::string_view>> next() = 0;
};

struct SessionDownload {
  std::string file_name;     // the title's slug, then ".md", ".tex" or ".zip"
  std::string content_type;  // "text/markdown; charset=utf-8", "application/x-tex" or "application/zip"
  std::string text;          // the document, when there is no archive
  std::shared_ptr<ExportArchive> archive;
};

// Reads the session, renders it with the learner's citation style and measures its attachment files. Refuses an unknown session (not_found
// "unknown session"), a session that cannot be read, and an attachment file that is there but
// cannot be read (store failure "attachment could not be read for the export: " and its path
// in the archive); a copy that is missing is left out. Blocks: run it on the blocking pool.
std::expected<SessionDownload, Refusal> prepare_session_download(const store::session::ChatStore& chats,
                                                                 const store::attachments::AttachmentStore& attachments,
                                                                 std::string_view chat_id, ExportFormat format,
                                                                 tools::citation::CitationStyle style);

}  // namespace corvanel::app
