#include "api/routes/attachments.h"

#include "api/query_params.h"
#include "api/remote/layers.h"
#include "app/attachments/changes.h"
#include "app/attachments/read.h"
#include "app/attachments/summary.h"
#include "app/text_helpers.h"
#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/unicode.h"
#include "net/multipart.h"
#include "store/attachments/names.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;

// Room for this many messages between the upload route and its attach step: when the disk is
// slower than the network (or the step waits for the chat's attach lock), the route stops
// reading the body.
constexpr std::size_t kUploadChannelMessages = 8;

constexpr std::string_view kSandboxPolicy = "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:";

// What the upload's attach step left for its route: its step, or why it did not finish.
struct UploadJobResult {
  std::optional<app::UploadStep> step;
  std::string failure;
};

// The attach step as a task of its own beside the route, which feeds it the parts meanwhile.
asio::awaitable<void> run_upload_job(std::shared_ptr<store::session::ChatStore> chats,
                                     std::shared_ptr<store::attachments::AttachmentStore> attachments,
                                     std::string chat_id, base::Receiver<app::UploadMessage> parts,
                                     std::shared_ptr<const std::atomic<bool>> complete,
                                     std::shared_ptr<UploadJobResult> result) {
  try {
    auto step = app::upload_step(chats, attachments, chat_id, store::attachments::kAttachLimits, std::move(parts),
                                 complete);
    result->step = co_await std::move(step);
  } catch (...) {
    result->failure = base::describe_exception(std::current_exception());
  }
}

// Reads the form part by part and hands the parts to the attach step. Answers the error that
// ends the upload, or none when the body was read to its end or the step stopped taking parts
// (it has ended, and its own outcome is the answer).
asio::awaitable<std::optional<ApiError>> feed_upload(net::MultipartReader& form,
                                                     const base::Sender<app::UploadMessage>& parts) {
  for (;;) {
    auto part = co_await form.next_part();
    if (!part) co_return check_attach_cap(part.error());
    if (!*part) co_return std::nullopt;
    const auto& name = (*part)->name;
    if (name != "file" && name != "folderFile") continue;
    app::upload_message::Start start{(*part)->filename.value_or("file"), (*part)->content_type, name == "folderFile"};
    if (start.folder_member && !store::attachments::split_member_path(start.name)) {
      co_return to_api_error(app::bad_member_path_refusal());
    }
    app::UploadMessage begin = std::move(start);
    if (!co_await parts.send(std::move(begin))) co_return std::nullopt;
    for (;;) {
      auto block = co_await form.read_block();
      if (!block) co_return check_attach_cap(block.error());
      if (block->empty()) break;
      // Named first: a braced temporary inside a co_await is destroyed twice by g++ 12.
      app::UploadMessage chunk = app::upload_message::Chunk{std::move(*block)};
      if (!co_await parts.send(std::move(chunk))) co_return std::nullopt;
    }
  }
}

// The percent-encoded UTF-8 form of a file name for filename*=UTF-8''.
std::string percent_encoded_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    }
  }
  return out;
}


}  // namespace

ApiError check_attach_cap(const net::MultipartError& error) {
  if (error.status == 413) {
    return api_error(ApiStatus::bad_request, "cap_exceeded", "the upload is larger than one attach action allows");
  }
  return bad_request("bad multipart body: " + error.message);
}

bool attachment_needs_sandbox(std::string_view media_type) {
  std::string essence(base::trim(media_type.substr(0, media_type.find(';'))));
  std::ranges::transform(essence, essence.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (essence == "application/pdf" || essence == "text/plain") return false;
  if (essence.find("svg") != std::string::npos) return true;
  for (std::string_view inert : {"image/", "audio/", "video/"}) {
    if (essence.starts_with(inert) && essence.size() > inert.size()) return false;
  }
  return true;
}

net::Response attachment_file_response(net::Response body, std::string_view name,
                                       const std::optional<std::string>& media_type) {
  const std::string type =
      media_type && store::attachments::is_single_media_type(*media_type) ? *media_type : std::string("application/octet-stream");
  std::string disposition = "inline; filename=\"";
  app::sanitize_header_filename(name, disposition);
  disposition += "\"; filename*=UTF-8''" + percent_encoded_name(name);
  if (!attachment_needs_sandbox(type)) {
    return response_with_headers(std::move(body), {{"content-type", type},
                                                   {"x-content-type-options", "nosniff"},
                                                   {"content-disposition", std::move(disposition)}});
  }
  return response_with_headers(std::move(body), {{"content-type", type},
                                                 {"x-content-type-options", "nosniff"},
                                                 {"content-disposition", std::move(disposition)},
                                                 {"content-security-policy", std::string(kSandboxPolicy)}});
}

net::Handler upload_attachments_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto form = net::MultipartReader::open(request);
    if (!form) co_return form.error().response();
    std::string chat_id(request.param("id"));
    auto chats = state->services.chats;
    auto check = [chats, chat_id] { return app::check_attach_session(*chats, chat_id); };
    if (auto found = co_await base::run_blocking(std::move(check)); !found) {
      co_return std::unexpected(to_api_error(found.error()));
    }

    auto [sender, receiver] = base::channel<app::UploadMessage>(kUploadChannelMessages);
    auto complete = std::make_shared<std::atomic<bool>>(false);
    auto job = std::make_shared<UploadJobResult>();
    const auto executor = base::unstranded(co_await asio::this_coro::executor);
    base::TaskHandle task = base::spawn_task(
        executor, run_upload_job(chats, state->services.attachments, chat_id, std::move(receiver), complete, job),
        "attachment upload");

    std::optional<ApiError> stopped = co_await feed_upload(*form, sender);
    if (stopped) {
      app::UploadMessage abort = app::upload_message::Abort{};
      (void)co_await sender.send(std::move(abort));
    } else {
      complete->store(true);
    }
    sender.close();
    (void)co_await task.join();
    if (stopped) co_return std::unexpected(std::move(*stopped));
    if (!job->step) co_return std::unexpected(api_error_plain(ApiStatus::internal_error, "attach failed: " + job->failure));
    // The step's failure first: one that could not store anything (a full disk, an unusable
    // staging folder) ends before it counts a part, and is the server's, not the client's.
    if (!job->step->outcome) co_return std::unexpected(to_api_error(job->step->outcome.error()));
    if (job->step->received == 0) {
      co_return std::unexpected(bad_request("no `file` or `folderFile` parts in the upload"));
    }
    auto summary = app::attach_limit_report(state->services.events, chat_id, std::move(*job->step->outcome), true,
                                            std::nullopt);
    if (!summary) co_return std::unexpected(to_api_error(summary.error()));
    co_return net::Response::json(200, *summary);
  });
}

net::Handler attach_paths_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    // Paths name files of the machine the core runs on: only the local page may name them. A
    // request no authentication layer vouched for is not taken for the local page.
    if (!remote::is_local_caller(remote::request_caller(request))) {
      co_return std::unexpected(api_error(ApiStatus::forbidden, "remote_paths_unsupported",
                                          "this server is remote: attach files by uploading them, not by path"));
    }
    std::string chat_id(request.param("id"));
    auto check = [chats = state->services.chats, chat_id,
                  body = std::move(*body)]() -> std::expected<std::pair<std::vector<std::string>, bool>, app::Refusal> {
      if (auto found = app::check_attach_session(*chats, chat_id); !found) return std::unexpected(std::move(found.error()));
      auto paths = app::read_attach_paths(body);
      if (!paths) return std::unexpected(std::move(paths.error()));
      const bool files_only = app::paths_name_files_only(*paths);
      return std::pair{std::move(*paths), files_only};
    };
    auto checked = co_await base::run_blocking(std::move(check));
    if (!checked) co_return std::unexpected(to_api_error(checked.error()));
    auto& [paths, files_only] = *checked;
    // The step waits for the chat's attach lock as a task, not on a pool thread.
    auto attach = app::attach_paths_step(state->services.chats, state->services.attachments, chat_id, std::move(paths));
    app::PathsAttachStep step = co_await std::move(attach);
    if (!step.outcome) co_return std::unexpected(to_api_error(step.outcome.error()));
    auto summary = app::attach_limit_report(state->services.events, chat_id, std::move(*step.outcome), files_only,
                                            std::move(step.errors));
    if (!summary) co_return std::unexpected(to_api_error(summary.error()));
    co_return net::Response::json(200, *summary);
  });
}

net::Handler read_attachment_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto query = read_attachment_path_query(request);
    if (!query) co_return query.error().response();
    auto [chat_id, attachment_id] = path_pair(request);
    auto read = [chats = state->services.chats, attachments = state->services.attachments, chat_id, attachment_id,
                 member = std::move(query->path)]() -> RouteResult {
      auto content = app::find_attachment_content(*chats, *attachments, chat_id, attachment_id, member);
      if (!content) return std::unexpected(to_api_error(content.error()));
      if (auto* tree = std::get_if<app::AttachmentTree>(&*content)) return net::Response::json(200, tree->answer);
      auto& file = std::get<app::AttachmentFile>(*content);
      // Sent from the open file as the connection takes it: no whole copy in memory.
      // The store found no link on the way; one put in its place since is not followed either.
      auto opened = net::Response::file(200, file.path, "application/octet-stream", false);
      if (!opened) {
        return std::unexpected(
            api_error_plain(ApiStatus::internal_error, "cannot read the attachment: " + opened.error().message()));
      }
      return attachment_file_response(std::move(*opened), file.name, file.media_type);
    };
    co_return co_await base::run_blocking(std::move(read));
  });
}

}  // namespace corvanel::api
