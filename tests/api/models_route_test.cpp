// GET /api/models over the router: the model list as the application builds it, never cached.
#include "api/router.h"
#include "api/state.h"
#include "app/models/catalog.h"
#include "base/async/runtime.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace corvanel::api {
namespace {

using namespace corvanel::testing;

TEST(ModelsRoute, AnswersTheListWithNoStore) {
  base::Runtime runtime{2};
  TempDir dir;
  auto state = new_app_state(core_config(dir.path()), kLaunch, runtime.executor());
  auto app = build_router(state);
  auto request = launch_request("GET", "/api/models");
  const auto response = runtime.block_on(app(request));
  ASSERT_EQ(response.status, 200) << response.body_text();
  EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  const Json direct = runtime.block_on(app::build_model_catalog(services_handle(state)));
  EXPECT_EQ(response.body_text(), direct.dump());

  // Without the launch token the list is not given out.
  auto anonymous = net::Request::make("GET", "/api/models");
  EXPECT_EQ(runtime.block_on(app(anonymous)).status, 401);
}

}  // namespace
}  // namespace corvanel::api
