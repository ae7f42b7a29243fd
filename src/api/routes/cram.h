#pragma once
// The cram-sheet routes (app/cram/sheets.h):
//   GET    /api/review/cram             {"sheets": [summary, ...]}, newest first
//   POST   /api/review/cram             201 with the new sheet; 502 cram_failed with "usage"
//   GET    /api/review/cram/{id}        the sheet
//   DELETE /api/review/cram/{id}        204
//   POST   /api/review/cram/{id}/drill  {"demoted": n}
#include "api/state.h"
#include "net/http.h"

#include <memory>

namespace corvanel::api {

net::Handler list_cram_sheets_route(const std::shared_ptr<AppState>& state);
net::Handler create_cram_sheet_route(const std::shared_ptr<AppState>& state);
net::Handler get_cram_sheet_route(const std::shared_ptr<AppState>& state);
net::Handler delete_cram_sheet_route(const std::shared_ptr<AppState>& state);
net::Handler cram_drill_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
