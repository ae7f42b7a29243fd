#include "shell/serve.h"
#include "agents/jobs/native_svg_rasterizer.h"

#include "api/core.h"
#include "api/host_channel.h"
#include "store/devices/device_store.h"
#include "api/remote/listener.h"
#include "api/remote/remote_state.h"
#include "api/remote/server.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "logging/init.h"
#include "net/server.h"
#include "platform/folders.h"
#include "platform/open_files.h"
#include "shell/data_dir_lock.h"
#include "shell/device_admin.h"
#include "shell/sign_in_urls.h"
#include "shell/ui_assets.h"
#include "store/paths.h"
#include "store/secrets/secret_backend.h"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <csignal>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

namespace corvanel::shell {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kServeLog = "corvanel_shell::serve";

// The command line's listener; server mode never remembers it in remote-listener.json.
api::remote::StartOptions listener_options(const ServeOptions& options) {
  api::remote::StartOptions start{options.host, std::nullopt, options.port, false};
  if (options.tls_cert && options.tls_key) start.tls_files = api::remote::TlsFiles{*options.tls_cert, *options.tls_key};
  return start;
}

// A device list that cannot be read counts as empty here.
std::size_t paired_devices(const std::filesystem::path& data_dir) {
  auto devices = store::open_device_store(data_dir)->list_devices();
  return devices ? devices->size() : 0;
}

int run_server(ServeOptions options, ServeBuild build) {
  auto data_dir = serve_data_dir(options);
  std::optional<std::filesystem::path> log_folder;
  if (data_dir) log_folder = store::logs_dir(*data_dir);  // else serve_main reports the refusal
  // The log file's writer thread starts once the server serves; what is logged before waits
  // in its queue.
  auto guard = logging::init_logging(log_folder, logging::Console::on, logging::WriterStart::on_start);

  std::optional<base::Runtime> runtime;
  try {
    // The rest of its threads start once the server serves: until then one I/O thread and
    // one blocking thread do the start-up work, which is sequential anyway.
    runtime.emplace(0, 4, base::Runtime::Start::first_threads);
  } catch (const std::system_error& e) {
    std::cerr << "Corvanel could not start its runtime: " << e.code().message() << '\n';
    guard.release();
    return kExitFailure;
  } catch (const std::exception& e) {
    std::cerr << "Corvanel could not start its runtime: " << e.what() << '\n';
    guard.release();
    return kExitFailure;
  }

  int code = kExitFailure;
  try {
    // Started from the blocking thread, so that the I/O thread answers the first requests
    // meanwhile.
    ServeHost host;
    host.build = std::move(build);
    host.ready = [&rt = *runtime, &guard] {
      asio::post(rt.blocking_pool(), [&rt, &guard] {
        guard.start_writer();
        rt.start_remaining_threads();
      });
    };
    code = runtime->block_on(serve_main(std::move(options), std::move(host)));
  } catch (const std::exception& e) {
    log::error(kServeLog, "the server crashed error={}", e.what());
  }
  runtime->shutdown();
  guard.release();
  return code;
}

}  // namespace

std::expected<base::CancelSignal, std::string> watch_interrupts(const asio::any_io_executor& ex) {
  try {
    auto signals = std::make_shared<asio::signal_set>(base::unstranded(ex), SIGINT, SIGTERM);
    base::CancelSignal interrupted;
    signals->async_wait([signals, interrupted](const boost::system::error_code& ec, int) {
      if (!ec) interrupted.cancel();
    });
    return interrupted;
  } catch (const boost::system::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

asio::awaitable<StopCause> wait_for_stop(base::CancelSignal interrupted, base::TaskHandle server) {
  auto ended = co_await base::until_cancelled(server.join(), std::move(interrupted));
  co_return ended ? StopCause::core_ended : StopCause::interrupted;
}

CliReleaseEnvironment cli_release_environment() {
  return {.sha256 = base::env_text("CORVANEL_CLI_SHA256"),
          .armored_key = base::env_text("CORVANEL_CLI_RELEASE_KEY"),
          .fingerprint = base::env_text("CORVANEL_CLI_RELEASE_FINGERPRINT")};
}

api::CoreConfig server_core_config(const std::filesystem::path& data_dir, std::optional<std::filesystem::path> ui_dist,
                                   const CliReleaseEnvironment& cli_release) {
  auto config = api::core_config(data_dir);
  config.ui_dist = std::move(ui_dist);
  config.version_info = api::app_version_info(std::string(kServerVersion));
  if (cli_release.sha256) config.cli_release.sha256 = *cli_release.sha256;
  if (cli_release.armored_key && cli_release.fingerprint) {
    config.cli_release.key = providers::connections::pinned_release_key(*cli_release.armored_key, *cli_release.fingerprint);
  }
  // The render program ships with both programs, so a server renders figures too.
  config.svg_rasterizer = agents::jobs::native_svg_rasterizer();
  return config;
}

std::string serve_banner(std::string_view url, const std::filesystem::path& data_dir, bool tls, std::size_t devices,
                         const std::optional<std::filesystem::path>& pairing_dir, std::string_view program) {
  return fmt::format(
      "Corvanel server {} listening at {}\n"
      "  data dir:  {}\n"
      "  transport: {}\n"
      "  devices:   {} (add one: {})\n"
      "  stop:      Ctrl-C\n",
      kServerVersion, url, data_dir.string(), tls ? "HTTPS (TLS)" : "plain HTTP (private network only)", devices,
      add_device_hint(pairing_dir, program));
}

asio::awaitable<int> serve_main(ServeOptions options, ServeHost host) {
  auto ex = co_await asio::this_coro::executor;
  auto interrupted = host.interrupts(ex);

  auto data_dir = serve_data_dir(options);
  if (!data_dir) {
    log::error(kServeLog, "{}", data_dir.error());
    co_return kExitUsage;
  }
  if (auto made = store::create_data_folder(*data_dir); !made) {
    log::error(kServeLog, "cannot create the data directory path={} error={}", data_dir->string(),
               made.error().message());
    co_return kExitFailure;
  }
  auto lock = lock_data_dir(*data_dir);
  if (!lock) {
    auto message = lock.error().message();
    log::error(kServeLog, "{}", message);
    *host.err << "Corvanel could not serve: " << message << '\n' << std::flush;
    co_return kExitFailure;
  }

  // Both listeners are bound before the banner and serve once the state and the routers
  // exist: a request sent right after the banner waits in the listen queue for that short
  // while and is answered, and nothing that only the requests need delays the banner.
  auto core_listener = api::bind_core_listener(ex);
  if (!core_listener) {
    log::error(kServeLog, "the core could not start error={}", core_listener.error().message);
    co_return kExitFailure;
  }
  auto start = listener_options(options);
  auto bound = co_await api::remote::bind_remote_listener(start);
  if (!bound) {
    log::error(kServeLog, "{}", bound.error().message);
    *host.err << "Corvanel could not serve: " << bound.error().message << '\n' << std::flush;
    co_return kExitFailure;
  }
  *host.out << serve_banner(bound->url, *data_dir, options.tls_cert.has_value(), paired_devices(*data_dir),
                            pairing_folder(options, platform::roaming_app_data_dir()), pairing_program_word())
            << std::flush;

  auto config = server_core_config(*data_dir, find_ui_assets(UiAssetsFor::server), cli_release_environment());
  config.openstax_bases = std::move(host.build.openstax_bases);
  auto [sign_in_sender, sign_in_receiver] = api::open_host_channel();
  config.host_channel = std::move(sign_in_sender);
  auto open_keychain = [] { return store::secrets::open_secret_store(); };  // probes the keychain: off the I/O thread
  config.secret_backend = co_await base::run_blocking(std::move(open_keychain));
  base::spawn(ex, refuse_sign_in_url(std::move(sign_in_receiver)), "sign-in address refusal");

  auto core = co_await api::start_core(std::move(config), std::move(*core_listener));
  if (!core) {
    log::error(kServeLog, "the core could not start error={}", core.error().message);
    co_return kExitFailure;
  }

  auto status = co_await api::remote::start_remote_listener(*core->state->remote, core->state, std::move(start),
                                                            std::move(*bound));
  if (!status) {  // a bound listener is served without a check that could fail
    log::error(kServeLog, "{}", status.error().message);
    core->cancel.cancel();
    co_await api::wait_for_api_server(std::move(*core));
    co_return kExitFailure;
  }
  if (host.ready) host.ready();

  int code = kExitOk;
  if (!interrupted) {
    log::error(kServeLog, "could not watch for Ctrl-C; stopping error={}", interrupted.error());
    code = kExitFailure;
  } else if (co_await wait_for_stop(*interrupted, core->server) == StopCause::core_ended) {
    log::error(kServeLog, "the API server has stopped; stopping");
    code = kExitFailure;
  }

  log::info(kServeLog, "stopping");
  co_await api::remote::stop_remote_server(*core->state->remote);
  core->cancel.cancel();
  co_await api::wait_for_api_server(std::move(*core));
  co_return code;
}

void fit_listeners_to_open_file_limit() {
  net::fit_connection_caps_to_descriptors(platform::raise_open_file_limit());
}

std::optional<int> run_serve_mode(const std::vector<std::string>& args, ServeBuild build) {
  auto decision = decide_serve_mode(args);
  if (std::holds_alternative<RunDesktop>(decision)) return std::nullopt;
  if (auto* refuse = std::get_if<Refuse>(&decision)) {
    std::cerr << refuse->text << '\n' << std::flush;
    return refuse->exit_code;
  }
  if (auto* usage = std::get_if<ShowUsage>(&decision)) {
    std::cout << usage->text << '\n' << std::flush;
    return kExitOk;
  }
  if (auto* admin = std::get_if<RunDeviceAdmin>(&decision)) {
    int code = run_device_admin(admin->options, std::cout);
    std::cout.flush();
    return code;
  }
  return run_server(std::move(std::get<RunServer>(decision).options), std::move(build));
}

}  // namespace corvanel::shell
