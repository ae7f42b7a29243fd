#include "api/routes/exports.h"

#include "api/route.h"
#include "agents/citations/citation_style.h"
#include "app/exports/download.h"
#include "app/services.h"
#include "base/async/runtime.h"
#include "base/log.h"
#include "net/http.h"

#include <utility>

namespace corvanel::api {
namespace {

class ArchiveBody final : public net::BodyProducer {
 public:
  explicit ArchiveBody(std::shared_ptr<app::ExportArchive> archive) : archive_(std::move(archive)) {}
  // An escaping exception ends the download unfinished like any other failure.
  boost::asio::awaitable<std::optional<std::string_view>> next() override {
    try {
      co_return co_await archive_->next();
    } catch (const std::exception& error) {
      if (!base::is_abort(std::current_exception())) log::warn("corvanel_api::routes::chats", "export download failed error={}", error.what());
      co_return std::nullopt;
    }
  }

 private:
  std::shared_ptr<app::ExportArchive> archive_;
};

net::Response download_response(app::SessionDownload download) {
  net::Response response;
  if (download.archive) {
    const std::uint64_t size = download.archive->size();
    net::StreamedBody body{size, std::make_shared<ArchiveBody>(std::move(download.archive))};
    response = net::Response::streamed(200, std::move(body), "application/octet-stream");
  } else {
    response = net::Response::text(200, std::move(download.text));
  }
  return response_with_headers(std::move(response), {{"Content-Type", std::move(download.content_type)},
                                                     {"Content-Disposition", download_disposition(download.file_name)}});
}

net::Handler export_route(const std::shared_ptr<AppState>& state, app::ExportFormat format) {
  return api_route(state, [format](net::Request& request,
                                   std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto prepare = [state, id = std::string(request.param("id")), format] {
      const app::Services& services = state->services;
      const auto style = agents::citations::citation_style_or_default(app::load_settings(services));
      return app::prepare_session_download(*services.chats, *services.attachments, id, format, style);
    };
    // It reads every attachment of the chat through: as long as the uploads are large.
    auto download = co_await base::run_long_blocking(std::move(prepare));
    if (!download) co_return std::unexpected(to_api_error(download.error()));
    co_return download_response(std::move(*download));
  });
}

}  // namespace

net::Handler export_chat_markdown_route(const std::shared_ptr<AppState>& state) {
  return export_route(state, app::ExportFormat::markdown);
}

net::Handler export_chat_latex_route(const std::shared_ptr<AppState>& state) {
  return export_route(state, app::ExportFormat::latex);
}

}  // namespace corvanel::api
