#pragma once
// The import of sent attachments into the learner's notes. When a chat message sends
// attachments marked importToNotes, `start_attachment_imports` picks their importable files
// (Markdown, text, LaTeX and PDF; at most 25 per attachment), answers one row per marked
// attachment for the chat reply's "imports", and starts one background task per attachment
// with queued files: `import_attachments_to_notes` reads the files, turns LaTeX into Markdown
// and runs one notes import per text. Nothing of it reaches the learner after the reply; every
// dropped file and every import that did not complete is logged (target
// corvanel_api::attach_import).
//
// The text helpers below are shared with the notes import of the graph routes: the text cap,
// the content sniffing, the reading of a PDF's whole text and the staging of PDF bytes.
#include "app/chat/input.h"
#include "base/async/cancel.h"
#include "base/json.h"
#include "notebook/latex/import.h"
#include "store/attachments/record.h"
#include "store/attachments/store.h"
#include "tools/pdf/pdf_engine.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::app {

struct Services;

// One file queued for reading.
struct QueuedImportFile {
  std::string path;            // display path: the attachment's name, "/" and the path inside a folder
  std::filesystem::path file;  // the stored copy
  bool pdf = false;            // the display path's extension is pdf (any case)
  bool operator==(const QueuedImportFile&) const = default;
};

struct SkippedImport {
  std::string path;
  std::string reason;  // "unsupported_type" or "import_cap"
  bool operator==(const SkippedImport&) const = default;
};

// One element of the chat reply's "imports".
struct AttachmentImportRow {
  std::string attachment_id;
  std::vector<std::string> queued;  // display paths, in listing order
  std::vector<SkippedImport> skipped;
  bool operator==(const AttachmentImportRow&) const = default;
};

// The reply's "imports": [{"attachmentId", "queued", "skipped": [{"path", "reason"}]}], keys in
// this order.
Json attachment_import_rows_json(const std::vector<AttachmentImportRow>& rows);

// A text read for import: the file's display path and its text as read (not trimmed). The
// LaTeX import takes the same record.
using ImportedText = notebook::latex::LatexSource;

// Files queued per marked attachment, beside the reply's rows.
struct AttachmentImportPlan {
  std::vector<AttachmentImportRow> rows;  // one per marked attachment that the session has
  std::vector<std::vector<QueuedImportFile>> queues;  // the non-empty queues, in row order
};

inline constexpr std::size_t kImportFilesPerAttachment = 25;

// The rows and queues of a message's attachment choices: a choice marked importToNotes that
// names one of the session's attachments lists the stored copy's files; md, markdown, txt,
// tex and pdf files are queued (at most 25 per attachment, beyond that "import_cap"), others
// skipped as "unsupported_type". A missing stored copy gives a row with both lists empty.
// Blocking (it lists folders).
AttachmentImportPlan plan_attachment_imports(const store::attachments::AttachmentStore& store, std::string_view chat_id,
                                             const std::vector<store::attachments::AttachmentRecord>& attachments,
                                             const std::vector<AttachmentChoice>& choices);

// One notes import of one text, ending with its result row (at least "requestIndex" and "ok").
using NotesImportRun = std::function<boost::asio::awaitable<Json>(ImportedText text, std::uint64_t request_index)>;

// Starts one run per text at once (request index = the text's position, from 0), waits for
// them in start order and answers one row per text, in that order. A run that crashes (or is
// destroyed before it ends) still gives its text a row: ok false, outcome "failed" and the
// error "the import task crashed: <cause>"; the run's own guards give back its permit and its
// registry claim.
boost::asio::awaitable<std::vector<Json>> run_notes_imports(std::vector<ImportedText> texts, NotesImportRun run);

// What an attachment's import task works with; `stop` ends its reading and conversion (the
// runs once started go on). `forget_unstarted` (blocking; none: nothing to do) is handed the
// queued files that leave the import before it starts (no text in them).
struct AttachmentImportServices {
  corvanel::tools::pdf::PdfEnginePtr pdf;
  NotesImportRun run_import;
  base::CancelSignal stop;
  std::function<void(const std::vector<std::string>& paths)> forget_unstarted;
};

// The state's PDF reader, the extraction pipeline's notes import under the state's import
// permits, the state's signal for the background work that stops with the core, and the
// removal of the entries that queueing made in sources.json for files left out.
AttachmentImportServices attachment_import_services(const std::shared_ptr<Services>& state);

// Plans the imports of a message, records every queued file in sources.json as unfinished
// (so that a crash before its import ends leaves that said) and starts one detached
// `import_attachments_to_notes` per queue on `executor`; answers the rows. Blocking (run it on
// the blocking pool); never fails (a failed record is logged).
std::vector<AttachmentImportRow> start_attachment_imports(const std::shared_ptr<Services>& state,
                                                          const boost::asio::any_io_executor& executor,
                                                          std::string_view chat_id,
                                                          const std::vector<store::attachments::AttachmentRecord>& attachments,
                                                          const std::vector<AttachmentChoice>& choices);

// The import task of one attachment: reads the queued files on the blocking pool, converts
// LaTeX sources to Markdown (a `stop` that fires meanwhile ends the task with nothing
// imported; the files stay unfinished), hands the files that gave no text to
// `forget_unstarted`, starts one import run per text (request index = its position,
// from 0), waits for them in start order and logs, in request-index order, the warning
// "attachment import to My Notes did not complete" with the whole row for every row whose
// "ok" is not true (a crashed run's row included); a crashed read ends the task quietly.
boost::asio::awaitable<void> import_attachments_to_notes(std::vector<QueuedImportFile> queued,
                                                         AttachmentImportServices services);

// The texts of the queued files, in queue order. A PDF is read whole and capped; any other
// file is sniffed and decoded. A file that cannot be read, is not text or holds only white
// space is left out with a warning. Blocking.
std::vector<ImportedText> read_attachment_for_import(const std::vector<QueuedImportFile>& queued,
                                                     const corvanel::tools::pdf::PdfEngine& pdf);

// A PDF's whole text: its pages' texts joined by a blank line (empty for no pages).
std::expected<std::string, corvanel::tools::pdf::PdfError> extract_pdf_text(const corvanel::tools::pdf::PdfEngine& pdf,
                                                                   const std::filesystem::path& file);

// Reads in-memory PDF bytes through a randomly named file "import-<32 hex>.pdf" in `staging`,
// removed again whatever happens. Failing to write it: "could not stage the PDF for reading:
// <system error>"; otherwise the engine's error.
std::expected<std::string, corvanel::tools::pdf::PdfError> stage_pdf_for_reading(const corvanel::tools::pdf::PdfEngine& pdf,
                                                                       std::string_view bytes,
                                                                       const std::filesystem::path& staging);

inline constexpr std::size_t kImportTextLimit = 200'000;  // characters

struct CappedText {
  std::string text;
  bool capped = false;
  std::size_t kept = 0;   // characters; set when capped
  std::size_t total = 0;  // characters; set when capped
};

// A text of more than 200,000 characters is cut back to the last paragraph break (else line
// break) within its first 200,000 characters (or the line feed right after them), and trailing
// white space removed; with no usable break it is cut after 200,000 characters.
CappedText cap_import_text(std::string text);

// What a file's bytes hold.
enum class ImportContentKind { empty, pdf, not_text, text };
struct ImportContent {
  ImportContentKind kind = ImportContentKind::empty;
  std::string text;  // decoded, for `text`
  bool operator==(const ImportContent&) const = default;
};

// "%PDF-" first: pdf. A UTF-16 byte-order mark: the decoded text. Otherwise not text when the
// first 8,192 bytes hold a zero byte, open with a known binary signature (images, archives,
// executables) or more than one control byte in twenty; else UTF-8 (a leading byte-order mark
// dropped, invalid sequences as U+FFFD). A text that is only white space is empty.
ImportContent sniff_import_content(std::string_view bytes);

}  // namespace corvanel::app
