#include "api/routes/graph.h"

#include "api/route.h"
#include "app/graph/changes.h"
#include "app/graph/import.h"
#include "app/graph/reports.h"
#include "app/graph/view.h"
#include "base/async/runtime.h"
#include "net/http.h"
#include "net/multipart.h"

#include <string>
#include <utility>
#include <vector>

namespace corvanel::api {

net::Handler get_graph_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    // A read of the whole map, as long as the map is large: off the pool the routes' short
    // file work shares (so are the notebook's below).
    auto build = [state] { return app::graph_view_answer(state->services); };
    auto answer = co_await base::run_long_blocking(std::move(build));
    if (!answer) co_return std::unexpected(to_api_error(answer.error()));
    co_return net::Response::bytes(200, std::move(*answer), "application/json");
  });
}

net::Handler get_graph_render_settings_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto read = [state] { return app::graph_render_settings(state->services); };
    auto settings = co_await base::run_blocking(std::move(read));
    co_return net::Response::json(200, settings);
  });
}

net::Handler put_graph_render_settings_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    auto save = [state, value = std::move(*body)] { return app::save_graph_render_settings(state->services, value); };
    auto saved = co_await base::run_blocking(std::move(save));
    if (!saved) co_return std::unexpected(to_api_error(saved.error()));
    co_return net::Response::json(200, *saved);
  });
}

net::Handler put_graph_positions_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    auto save = [state, value = std::move(*body)] { return app::save_graph_positions(state->services, value); };
    auto saved = co_await base::run_blocking(std::move(save));
    if (!saved) co_return std::unexpected(to_api_error(saved.error()));
    co_return net::Response::json(200, *saved);
  });
}

// Changes, import, status, costs and the notebook.

namespace {

namespace asio = boost::asio;

// The "files" parts of an upload, in order; other parts are skipped. The route's body limit
// bounds the bytes held.
asio::awaitable<std::expected<std::vector<app::UploadedNote>, ApiError>> read_uploaded_notes(net::Request& request) {
  auto form = net::MultipartReader::open(request);
  if (!form) co_return std::unexpected(bad_request(form.error().message));
  std::vector<app::UploadedNote> files;
  for (;;) {
    auto part = co_await form->next_part();
    if (!part) co_return std::unexpected(bad_request("bad multipart body: " + part.error().message));
    if (!*part) break;
    if ((*part)->name != "files") continue;
    if (files.size() == app::kImportFilesPerUpload) {
      co_return std::unexpected(
          bad_request("too many files: at most " + std::to_string(app::kImportFilesPerUpload) + " per import"));
    }
    app::UploadedNote file{(*part)->filename.value_or(std::string(app::kUnnamedNote)), {}};
    for (;;) {
      auto block = co_await form->read_block();
      if (!block) co_return std::unexpected(bad_request("unreadable file field: " + block.error().message));
      if (block->empty()) break;
      file.bytes += *block;
    }
    files.push_back(std::move(file));
  }
  co_return files;
}

net::Response download_response(std::string body, std::string content_type, std::string_view file_name) {
  return response_with_headers(net::Response::text(200, std::move(body)),
                               {{"Content-Type", std::move(content_type)}, {"Content-Disposition", download_disposition(file_name)}});
}

}  // namespace

net::Handler delete_graph_node_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    std::string node_id(request.param("id"));
    std::shared_ptr<app::Services> services = services_handle(state);
    auto deletion = app::delete_graph_node(std::move(services), std::move(node_id));
    auto deleted = co_await std::move(deletion);
    if (!deleted) co_return std::unexpected(to_api_error(deleted.error()));
    co_return net::Response::json(200, *deleted);
  });
}

net::Handler extract_coverage_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    const auto executor = base::unstranded(co_await asio::this_coro::executor);
    auto start = [state, executor, body = std::move(*body)] {
      std::shared_ptr<app::Services> services = services_handle(state);
      return app::start_coverage_extraction(services, executor, body);
    };
    auto started = co_await base::run_blocking(std::move(start));
    if (!started) co_return std::unexpected(to_api_error(started.error()));
    Json answer = Json::object();
    answer["started"] = true;
    co_return net::Response::json(202, answer);
  });
}

net::Handler import_graph_notes_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request& request, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto files = co_await read_uploaded_notes(request);
    if (!files) co_return std::unexpected(std::move(files.error()));
    // The reading and conversion before the runs stop once nobody waits for the answer: when
    // the client goes, or when this request is dropped (the server stopping).
    const base::CancelSignal stop = request.client_gone().child();
    struct CancelOnDrop {
      base::CancelSignal signal;
      ~CancelOnDrop() { signal.cancel(); }
    } cancel_on_drop{stop};
    std::shared_ptr<app::Services> services = services_handle(state);
    auto import = app::import_uploaded_notes(std::move(services), std::move(*files), stop);
    auto imported = co_await std::move(import);
    if (!imported) co_return std::unexpected(to_api_error(imported.error()));
    co_return net::Response::json(200, *imported);
  });
}

net::Handler graph_status_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    co_return net::Response::json(200, app::graph_status_json(state->services));
  });
}

net::Handler graph_costs_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto tally = [state] { return app::extraction_costs(state->services); };
    auto costs = co_await base::run_blocking(std::move(tally));
    if (!costs) co_return std::unexpected(to_api_error(costs.error()));
    co_return net::Response::json(200, *costs);
  });
}

net::Handler notebook_markdown_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto render = [state] { return app::notebook_markdown(state->services); };
    auto text = co_await base::run_long_blocking(std::move(render));
    if (!text) co_return std::unexpected(to_api_error(text.error()));
    co_return download_response(std::move(*text), "text/markdown; charset=utf-8", "notebook.md");
  });
}

net::Handler notebook_document_route(const std::shared_ptr<AppState>& state) {
  return api_route(state, [](net::Request&, std::shared_ptr<AppState> state) -> asio::awaitable<RouteResult> {
    auto build = [state] { return app::notebook_document_json(state->services); };
    auto text = co_await base::run_long_blocking(std::move(build));
    if (!text) co_return std::unexpected(to_api_error(text.error()));
    co_return net::Response::bytes(200, std::move(*text), "application/json");
  });
}

}  // namespace corvanel::api
