#pragma once
// The import of uploaded notes files into the knowledge map (POST /api/graph/import). Every
// uploaded file is checked (text, PDF or refused), PDFs are read to text on the blocking pool,
// LaTeX sources become Markdown, and each accepted file runs one notes import under the
// import permits; the answer has exactly one row per uploaded file, in upload order.
//
// An uploaded file's name is a label and nothing else: it names the row, the run's title and
// the hashed source key, never a path on this machine (staged PDFs get random names).
#include "app/attachments/import.h"
#include "app/refusal.h"
#include "base/json.h"
#include "tools/pdf/pdf_engine.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvanel::app {

struct Services;

// One "files" part of the upload: its file name ("notes.txt" when it had none) and its bytes.
struct UploadedNote {
  std::string name;
  std::string bytes;
};

inline constexpr std::string_view kUnnamedNote = "notes.txt";
// Each accepted file becomes a task of its own: an upload names at most this many files.
inline constexpr std::size_t kImportFilesPerUpload = 500;
inline constexpr std::string_view kImportStagingFolder = ".import-staging";

namespace import_check {
struct Text {
  std::string text;
};
struct Pdf {
  std::string bytes;
};
struct Refused {
  std::string code;
  std::string message;
};
}  // namespace import_check
using ImportFileCheck = std::variant<import_check::Text, import_check::Pdf, import_check::Refused>;

// empty_file, then PDF content (whatever the name), then a name ending ".pdf" in any case
// (pdf_unreadable), then unsupported_type for content that is not text; otherwise the text.
ImportFileCheck check_import_file(std::string_view name, std::string_view bytes);

struct CheckedImportFile {
  std::string file_path;
  ImportFileCheck check;
};

// What the blocking preparation hands to the runs.
struct PreparedImport {
  std::vector<ImportedText> ready;                // in request order
  std::vector<std::uint64_t> request_indexes;     // parallel to `ready`
  std::vector<Json> refused_rows;                 // in request order
  std::map<std::uint64_t, std::pair<std::size_t, std::size_t>> capped;  // index -> (kept, total)
};

// Reads the PDFs (each through a randomly named copy in `staging`, created when missing) and
// caps their texts; refused files and unreadable PDFs become rows. Blocking; once `cancel`
// (when given) fires, no further PDF is read and the result is cut short.
PreparedImport prepare_notes_import(std::vector<CheckedImportFile> files, const corvanel::tools::pdf::PdfEngine& pdf,
                                    const std::filesystem::path& staging, const base::CancelSignal* cancel = nullptr);

// {"requestIndex", "filePath", "ok": false, "outcome": "failed", "error": message, "code"}.
Json refused_import_row(std::uint64_t request_index, std::string_view file_path, std::string_view code,
                        std::string_view message);

// The runs' rows (in run-index order) merged with the refused rows: each run row gets its
// file's request index and, for a capped PDF, "truncated" {"keptChars", "totalChars"}; all
// rows ordered by "requestIndex".
std::vector<Json> merge_import_rows(const PreparedImport& prepared, std::vector<Json> run_rows);

// The whole import. Refusals: invalid_input "no files provided"; a store failure without code
// "PDF reading failed: <cause>" when the blocking reading crashed; unavailable "the notes
// import stopped: its request went away" when `cancel` fired before the runs started, which
// stops the reading of the PDFs and the LaTeX conversion where they are and starts no run.
// Once started, the runs go on whatever happens to the request. Waits until every run ended.
boost::asio::awaitable<std::expected<Json, Refusal>> import_uploaded_notes(std::shared_ptr<Services> services,
                                                                           std::vector<UploadedNote> files,
                                                                           base::CancelSignal cancel);
// The same over what it uses of the state: the PDF reader and the runs, and the staging folder.
boost::asio::awaitable<std::expected<Json, Refusal>> import_notes_upload(AttachmentImportServices services,
                                                                         std::filesystem::path staging,
                                                                         std::vector<UploadedNote> files,
                                                                         base::CancelSignal cancel);

}  // namespace corvanel::app
