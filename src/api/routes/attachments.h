#pragma once
// The attachment routes that add and read a session's attachments:
//   POST /api/chats/{id}/attachments             a multipart upload of "file" parts and
//                                                "folderFile" members ("folder/sub/file"),
//                                                streamed to the attach step as it arrives
//   POST /api/chats/{id}/attachments/from-paths  {"paths": [absolute local paths]}; the local
//                                                page only
//   GET  /api/chats/{id}/attachments/{aid}       the file (streamed from disk), a folder's
//                                                {"tree"}, or one member (?path=)
// Both attach routes answer the action's summary (app/attachments/summary.h).
#include "api/error.h"
#include "api/route.h"
#include "api/state.h"
#include "net/http.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::net {
struct MultipartError;
}

namespace corvanel::api {

net::Handler upload_attachments_route(const std::shared_ptr<AppState>& state);
net::Handler attach_paths_route(const std::shared_ptr<AppState>& state);
net::Handler read_attachment_route(const std::shared_ptr<AppState>& state);

// A multipart reader's failure as the upload answers it: 400 cap_exceeded "the upload is larger
// than one attach action allows" past the route's body limit (413), else 400 "bad multipart
// body: " and the reader's text.
ApiError check_attach_cap(const net::MultipartError& error);

// Whether a file of this media type goes out under the sandbox policy: every type but a short
// list of inert ones (images other than SVG, PDF, audio, video and plain text), compared
// without regard to case, white space or parameters. An uploader declares the type of a file
// whose extension the store does not know, so "Text/HTML" must not pass as harmless.
bool attachment_needs_sandbox(std::string_view media_type);

// The headers of a file answer over `body` (its bytes or the opened file): content-type (the
// media type, application/octet-stream when none or not a valid header value),
// x-content-type-options nosniff, content-disposition inline with the ASCII and the
// percent-encoded UTF-8 forms of the name, and the sandbox policy when the type needs it.
net::Response attachment_file_response(net::Response body, std::string_view name,
                                       const std::optional<std::string>& media_type);

}  // namespace corvanel::api
