#pragma once
// GET /api/chats/{id}/markdown and GET /api/chats/{id}/latex: one session as a download named
// after its title, the bare document or a ZIP archive streamed with its figures and sent
// attachments (app/exports/download.h).
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler export_chat_markdown_route(const std::shared_ptr<AppState>& state);
net::Handler export_chat_latex_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
