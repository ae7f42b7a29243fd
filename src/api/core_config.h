#pragma once
// What a host (the server program or the desktop program) hands to the core at start:
// `core_config` makes the defaults from the data folder, the host fills in what only it
// knows (the user-interface folder, the version record, ...) and moves the record into
// the core's start, which gives it to `new_app_state`.
#include "agents/jobs/job_hosts.h"
#include "api/host_channel.h"
#include "engine/engine_source.h"
#include "store/secrets/secret_backend.h"
#include "providers/chatgpt/chatgpt_endpoints.h"
#include "providers/connections/release_pins.h"
#include "store/review/days.h"
#include "tools/openstax/reader.h"
#include "tools/pdf/pdf_engine.h"

#include <chrono>
#include <map>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::api {

// The program's version and where its release feed lives, when the build names one.
struct AppVersionInfo {
  std::string version;
  std::optional<std::string> release_feed_url;
  // PEM certificates trusted for the feed besides the system roots: for tests that serve the
  // feed on loopback with a certificate of their own. Neither program sets it.
  std::filesystem::path release_feed_extra_ca;
};

inline constexpr std::string_view kAppVersion = "1.0.1";
// The version the core reports when the host gave no version record.
inline constexpr std::string_view kFallbackVersion = "0.1.0";

struct CoreConfig {
  std::filesystem::path data_dir;
  // The command-line agent's pinned release; hosts replace the checksum with
  // CORVANEL_CLI_SHA256 when it is set.
  providers::connections::ReleasePins cli_release;
  // Set over the command-line program's environment after its cleaning rules (tests point
  // the program at a local provider); empty in production.
  std::map<std::string, std::string> bridge_environment;
  // Retry delays of session titling, in order.
  std::vector<std::chrono::milliseconds> titling_retry_delays;
  std::optional<std::filesystem::path> ui_dist;
  std::optional<AppVersionInfo> version_info;
  // Where the core hands sign-in addresses to its host (host_channel.h).
  std::optional<HostChannelSender> host_channel;
  // Session titling on or off.
  bool titling_enabled = true;
  // Subject inference (with its book-list cache) on or off.
  bool subject_inference_enabled = true;
  // Start the remote listener by itself when its stored record asks for it (desktop only).
  bool remote_autostart = false;
  // When present it replaces the default engine source (tests and embedders).
  std::shared_ptr<const engine::EngineSource> engine_source;
  // When present it replaces the OpenStax reader built at start.
  tools::openstax::OpenStaxReaderPtr openstax_reader;
  // When present the reader built at start asks these hosts (tests point them at a local fake).
  std::optional<tools::openstax::OpenStaxBases> openstax_bases;
  // The desktop shell's hidden-web-view runner (page probes and SVG rasterisation of the
  // background jobs); absent: the placeholder that answers it is unavailable.
  agents::jobs::VerificationRunnerPtr verification_runner;
  // The host's SVG rasteriser (agents/jobs/native_svg_rasterizer.h), tried by the figure jobs
  // before the hidden web view; absent: the placeholder that says there is none.
  agents::jobs::SvgRasterizerPtr svg_rasterizer;
  // When present it replaces the PDF reader opened at start.
  tools::pdf::PdfEnginePtr pdf_engine;
  // The review schedule's time zone; absent: the host's own. The review store counts local
  // days in it.
  store::review::ZoneSourcePtr review_zone;
  // The ChatGPT account service and model API (tests point them at local fakes).
  providers::chatgpt::ChatGptEndpoints chatgpt_endpoints;
  // The system keychain when it passed its start-up probe (store::secrets::open_secret_store,
  // called once by the host); null: secrets stay in their protected files.
  store::secrets::SecretStore secret_backend;
};

CoreConfig core_config(std::filesystem::path data_dir);

// The version and the feed address the build was configured with (CMake cache variable
// CORVANEL_RELEASE_FEED_URL; none when it was left empty).
AppVersionInfo app_version_info(std::string version);

}  // namespace corvanel::api
