#include "shell/desktop/app.h"

#include "api/core.h"
#include "api/remote/cors.h"
#include "api/staticfiles.h"
#include "api/core_config.h"
#include "api/host_channel.h"
#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/env.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/unicode.h"
#include "logging/init.h"
#include "platform/folders.h"
#include "platform/open_files.h"
#include "platform/processes.h"
#include "platform/unique_fd.h"
#include "shell/data_dir_lock.h"
#include "shell/desktop/commands.h"
#include "shell/desktop/opener.h"
#include "shell/desktop/page_rules.h"
#include "shell/desktop/remote_link.h"
#include "shell/desktop/remote_mode.h"
#include "shell/desktop/updater_settings.h"
#include "shell/desktop/updates.h"
#include "shell/desktop/verification.h"
#include "shell/desktop/web_engine_limits.h"
#include "shell/serve.h"
#include "shell/sign_in_urls.h"
#include "shell/ui_assets.h"
#include "shell/updater/updater.h"
#include "store/jsonio.h"
#include "store/paths.h"
#include "store/secrets/secret_backend.h"

#include <boost/asio/this_coro.hpp>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <unistd.h>

namespace corvanel::shell::desktop {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kShellLog = "corvanel_shell";
constexpr std::string_view kServerLog = "corvanel_shell::server";
constexpr const char* kApplicationId = "org.corvanel.Corvanel";
constexpr const char* kLabelKey = "corvanel-label";
constexpr std::string_view kVerifyScheme = "cvverify";
constexpr std::string_view kVerifyPage = "cvverify://localhost/";
// What a verification page may do: run and style itself inline (demos inline their scripts
// and styles, and the probe evaluates its expression), draw from data and blob addresses;
// nothing reaches the network.
constexpr const char* kVerifyPolicy =
    "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' blob:; style-src 'unsafe-inline'; "
    "img-src data: blob:; media-src data: blob:; font-src data:";

// Runs `fn` on the GTK main loop (from any thread). GLib's own locks carry the task across,
// but ThreadSanitizer cannot see them (GLib is not built with it); the flag's release and
// acquire show it the handover, so the task's own accesses are still checked.
void on_gtk_thread(std::function<void()> fn) {
  struct Task {
    std::function<void()> fn;
    std::atomic<bool> sent{false};
  };
  auto* task = new Task{std::move(fn)};
  task->sent.store(true, std::memory_order_release);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* task = static_cast<Task*>(data);
        (void)task->sent.load(std::memory_order_acquire);
        task->fn();
        return G_SOURCE_REMOVE;
      },
      task,
      [](gpointer data) {
        auto* task = static_cast<Task*>(data);
        (void)task->sent.load(std::memory_order_acquire);
        delete task;
      });
}

// A file path as the text the page and the logs get (invalid bytes replaced).
std::string path_text(const char* path) {
  gchar* text = g_filename_display_name(path);
  std::string out(text);
  g_free(text);
  return out;
}

// Opens `uri` with the application the desktop uses for it; the desktop's error text when it
// could not.
std::optional<std::string> launch_default_or_error(const std::string& uri) {
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  std::optional<std::string> failure;
  if (!launched) failure = error && error->message ? error->message : "no application could open it";
  if (error) g_error_free(error);
  return failure;
}

// Opens a file or address with the desktop's default application; false when none did.
bool launch_default(const std::string& uri) { return !launch_default_or_error(uri); }

std::string file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// A page's call waiting for its answer; answered once, on the GTK thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (reply_) webkit_script_message_reply_return_error_message(reply_, "the shell dropped the call");
    release();
  }
  void ok(const Json& value) { send(Json{{"ok", true}, {"value", value}}); }
  void refuse(std::string_view sentence) { send(Json{{"ok", false}, {"error", std::string(sentence)}}); }

 private:
  void send(const Json& answer) {
    if (!reply_) return;
    const auto text = base::encode_json_compact(answer);
    JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    release();
  }
  void release() {
    if (reply_) webkit_script_message_reply_unref(reply_);
    if (context_) g_object_unref(context_);
    reply_ = nullptr;
    context_ = nullptr;
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};
using ReplyHandle = std::shared_ptr<PendingReply>;

struct Shell;

// One window whose page may call the shell: the main window or a verification window.
struct PageWindow {
  Shell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string allowed;  // the origin, or "cvverify:" for the verification pages
  Capability capability;
  std::optional<std::string> key;  // the page load's bridge key, once its top frame said hello
  bool awaiting_hello = true;
  std::string log_target;
  bool drag_inside = false;
  bool dropping = false;
};

struct Shell {
  base::Runtime* runtime = nullptr;
  DesktopBuild build;
  GtkApplication* app = nullptr;
  bool set_up = false;
  std::optional<int> exit_code;
  std::optional<std::filesystem::path> data_dir;
  std::optional<platform::FileLock> lock;
  bool keychain = false;  // whether secrets go to the system keychain (probed once at start)
  std::shared_ptr<VerificationPages> pages = std::make_shared<VerificationPages>();
  std::shared_ptr<ReportInbox> inbox = std::make_shared<ReportInbox>();
  std::shared_ptr<DesktopVerificationRunner> runner = std::make_shared<DesktopVerificationRunner>(pages, inbox);
  WebKitWebContext* verify_context = nullptr;
  std::map<std::string, std::unique_ptr<PageWindow>, std::less<>> windows;  // GTK thread only

  std::mutex core_mutex;  // RunningCoreSlot: held only to copy or take the value
  std::optional<api::RunningCore> core;

  // Set once by the setup, before any page exists; read by the command tasks.
  std::mutex remote_mutex;  // held only to copy the values out
  std::shared_ptr<const ShellDataState> data_state;
  std::optional<RemoteEndpoint> remote;  // the server in use, in remote mode only
  std::optional<std::filesystem::path> ui_folder;  // what corvanel://localhost serves (remote mode)
  bool scheme_registered = false;
  bool window_opened = false;
  bool relaunch = false;  // the loop ended for a relaunch: the program starts itself again

  std::shared_ptr<UpdaterSlot> updates = std::make_shared<UpdaterSlot>();
  std::filesystem::path program_file;  // the running program's path, read at start
  // What the relaunch starts: an installed update's program at the old one's path (the image
  // /proc/self/exe names was moved aside with its folder); none: /proc/self/exe.
  std::optional<std::filesystem::path> relaunch_program;
  std::vector<std::shared_ptr<PendingReply>> unanswered;  // update_install's call: the program restarts
};

std::optional<RemoteEndpoint> current_remote_endpoint(Shell& shell) {
  std::lock_guard hold(shell.remote_mutex);
  return shell.remote;
}

std::shared_ptr<const ShellDataState> shell_data_state(Shell& shell) {
  std::lock_guard hold(shell.remote_mutex);
  return shell.data_state;
}

std::optional<std::pair<unsigned short, std::string>> local_core_access(Shell& shell) {
  std::lock_guard hold(shell.core_mutex);
  if (!shell.core) return std::nullopt;
  return std::pair{shell.core->addr.port(), shell.core->token};
}

std::optional<CoreTarget> core_target(Shell& shell) {
  auto endpoint = current_remote_endpoint(shell);  // the two locks one after the other, never both
  std::optional<LocalCoreAccess> local;
  if (auto access = local_core_access(shell)) local = LocalCoreAccess{access->first, access->second};
  return choose_core_target(endpoint, local);
}

void shutdown_core_on_exit(Shell& shell) {
  std::optional<api::RunningCore> core;
  {
    std::lock_guard hold(shell.core_mutex);
    core.swap(shell.core);
  }
  if (!core) return;
  core->cancel.cancel();
  shell.runtime->block_on(api::wait_for_api_server(std::move(*core)));
}

// ---- commands -----------------------------------------------------------------------------

std::expected<Json, std::string> widen_window(PageWindow& page, const Json& args) {
  if (page.label != "main") return std::unexpected("only the main window may ask to widen");
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(page.window), &width, &height);  // logical pixels
  const double scale = gtk_widget_get_scale_factor(page.window);
  auto size = widened_size(args.at("width").get<double>(), scale, width * scale, height * scale);
  if (size) gtk_window_resize(GTK_WINDOW(page.window), static_cast<int>(size->width), static_cast<int>(size->height));
  return Json(nullptr);
}

std::expected<Json, std::string> set_zoom(PageWindow& page, const Json& args) {
  if (page.label != "main") return std::unexpected("only the main window may zoom");
  webkit_web_view_set_zoom_level(page.view, clamped_zoom(args.at("factor").get<double>()));
  return Json(nullptr);
}

std::expected<Json, std::string> open_logs_folder(PageWindow& page) {
  if (page.label != "main") return std::unexpected("only the main window may open the logs folder");
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::unexpected("This computer has no user data folder.");
  auto folder = store::logs_dir(*roaming / "corvanel");
  if (!store::ensure_dir(folder)) return std::unexpected("Couldn't create the logs folder.");
  if (!launch_default(file_uri(folder))) return std::unexpected("Couldn't open the logs folder.");
  return Json(nullptr);
}

void destroy_window_later(Shell& shell, std::string label);

std::expected<Json, std::string> verify_report(PageWindow& page, const Json& args) {
  if (!page.label.starts_with("verify-")) return std::unexpected("verify_report is reserved for verification pages");
  auto payload = read_verify_payload(args.at("payload"));
  if (!payload) return std::unexpected(payload.error());
  page.shell->inbox->deliver_report(page.label, std::move(*payload));
  destroy_window_later(*page.shell, page.label);
  return Json(nullptr);
}

asio::awaitable<void> open_attachment(Shell* shell, std::string label, Json args, ReplyHandle reply) {
  auto refuse = [&reply](std::string_view sentence) {
    on_gtk_thread([reply, text = std::string(sentence)] { reply->refuse(text); });
  };
  if (label != "main") co_return refuse("only the main window may open attachments");
  const auto chat_id = args.at("chatId").get<std::string>();
  const auto attachment_id = args.at("attachmentId").get<std::string>();
  if (!is_openable_id(chat_id) || !is_openable_id(attachment_id)) co_return refuse("That attachment can't be opened.");
  const auto file_name = open_file_name(args.at("name").get<std::string>());
  if (is_blocked_for_opening(file_name))
    co_return refuse("Corvanel doesn't open program or script files \u2014 this one stays in the session.");
  auto target = core_target(*shell);
  if (!target) co_return refuse(kShuttingDown);
  auto root = private_open_root();
  if (!root) co_return refuse(open_failure_text(OpenFailure::prepare));
  auto prepare = [root = *root, chat_id, attachment_id] { return prepare_open_folder(root, chat_id, attachment_id); };
  auto folder = co_await base::run_blocking(std::move(prepare));
  if (!folder) co_return refuse(open_failure_text(OpenFailure::prepare));

  AttachmentFetch fetch;
  fetch.base_url = target->base_url;
  fetch.token = target->token;
  fetch.chat_id = chat_id;
  fetch.attachment_id = attachment_id;
  if (const Json* path = find_member(args, "path"); path && path->is_string()) fetch.member_path = path->get<std::string>();
  const auto file = *folder / file_name;
  auto fetched = co_await fetch_attachment_to_file(std::move(fetch), file);
  if (!fetched) co_return refuse(open_failure_text(fetched.error()));
  on_gtk_thread([reply, uri = file_uri(file)] {
    if (launch_default(uri))
      reply->ok(nullptr);
    else
      reply->refuse("No app on this computer could open the file.");
  });
}

void request_relaunch(Shell& shell);

void reply_on_gtk_thread(ReplyHandle reply, std::expected<Json, std::string> answer) {
  on_gtk_thread([reply = std::move(reply), answer = std::move(answer)] {
    if (answer)
      reply->ok(*answer);
    else
      reply->refuse(answer.error());
  });
}

// The four settings commands touch files and the keychain: they run on the blocking pool.
asio::awaitable<void> run_remote_command(Shell* shell, std::string name, std::string label, Json args,
                                         ReplyHandle reply) {
  auto state = shell_data_state(*shell);
  auto in_use = current_remote_endpoint(*shell);
  auto body = [name, label, args = std::move(args), state, in_use]() -> RemoteCommandOutcome {
    if (name == "remote_status") return remote_status_command(label, state.get(), in_use);
    if (name == "remote_save") return remote_save_command(label, state.get(), in_use, args);
    if (name == "remote_connect") return remote_connect_command(label, state.get());
    return remote_disconnect_command(label, state.get(), in_use, args);
  };
  auto outcome = co_await base::run_blocking(std::move(body));
  on_gtk_thread([shell, reply, outcome = std::move(outcome)] {
    if (outcome.answer)
      reply->ok(*outcome.answer);
    else
      reply->refuse(outcome.answer.error());
    if (outcome.relaunch) request_relaunch(*shell);
  });
}

asio::awaitable<void> run_remote_test(Shell* shell, std::string label, ReplyHandle reply) {
  std::expected<Json, std::string> answer = std::unexpected(std::string(kOnlyMainRemote));
  if (label == "main") {
    auto state = shell_data_state(*shell);
    answer = co_await remote_test(state.get());
  }
  reply_on_gtk_thread(std::move(reply), std::move(answer));
}

// GET a path of the core the shell talks to (the in-process one, or the server in use).
asio::awaitable<std::expected<Json, std::string>> shell_get_json(Shell* shell, std::string path,
                                                                 std::chrono::seconds limit) {
  auto target = core_target(*shell);
  if (!target) co_return std::unexpected(std::string(kShuttingDown));
  co_return co_await core_get_json(std::move(*target), std::move(path), limit);
}

void emit_to_page(PageWindow& page, std::string_view event, const Json& payload);

// The program's configuration as the build set it: the updater's feed and public key.
Json desktop_configuration(const DesktopBuild& build) {
  Json updater = Json::object();
  updater["endpoints"] = Json::array();
  if (!build.updater_feed_url.empty()) updater["endpoints"].push_back(build.updater_feed_url);
  updater["pubkey"] = build.updater_public_key;
  Json configuration = Json::object();
  configuration["updater"] = std::move(updater);
  return configuration;
}

UpdateHost update_host(Shell* shell) {
  UpdateHost host;
  host.executor = shell->runtime->executor();
  host.get_json = [shell](std::string path, std::chrono::seconds limit) {
    return shell_get_json(shell, std::move(path), limit);
  };
  host.remote = current_remote_endpoint(*shell).has_value();
  host.core_registered = local_core_access(*shell).has_value();
  const auto configuration = desktop_configuration(shell->build);
  host.public_key = updater_public_key(configuration);
  host.own_version = std::string(kClientVersion);
  host.make_updater = [shell, configuration] {
    updater::UpdaterSettings settings;
    const Json& endpoints = configuration["updater"]["endpoints"];
    if (!endpoints.empty() && endpoints[0].is_string()) settings.feed_url = endpoints[0].get<std::string>();
    settings.public_key = updater_public_key(configuration);
    settings.current_version = std::string(kClientVersion);
    settings.program_file = shell->program_file;
    // Before the new program starts: the core stops as at exit (nothing to stop in remote mode).
    return updater::Updater::create(std::move(settings), [shell] { shutdown_core_on_exit(*shell); });
  };
  host.emit_progress = [shell](const Json& payload) {
    on_gtk_thread([shell, payload] {
      auto found = shell->windows.find("main");
      if (found != shell->windows.end()) emit_to_page(*found->second, kUpdateProgressEvent, payload);
    });
  };
  return host;
}

asio::awaitable<void> run_update_command(Shell* shell, std::string name, std::string label, ReplyHandle reply) {
  auto host = update_host(shell);
  if (name == "update_check") {
    auto answer = co_await update_check_command(shell->updates, std::move(label), std::move(host));
    co_return reply_on_gtk_thread(std::move(reply), std::move(answer));
  }
  if (name == "update_download") {
    auto answer = co_await update_download_command(shell->updates, std::move(label), std::move(host));
    co_return reply_on_gtk_thread(std::move(reply), std::move(answer));
  }
  auto installed = co_await update_install_command(shell->updates, std::move(label), std::move(host));
  if (!installed) co_return reply_on_gtk_thread(std::move(reply), std::unexpected(std::move(installed.error())));
  // The new program is in place and the core has stopped: the program starts again, and this
  // call is never answered.
  on_gtk_thread([shell, reply = std::move(reply), program = std::move(*installed)]() mutable {
    shell->unanswered.push_back(std::move(reply));
    shell->relaunch_program = std::move(program);
    request_relaunch(*shell);
  });
}

void run_async_command(PageWindow& page, const CommandSpec& command, Json args, ReplyHandle reply) {
  Shell* shell = page.shell;
  auto executor = shell->runtime->executor();
  if (command.name == "open_attachment")
    return base::spawn(executor, open_attachment(shell, page.label, std::move(args), reply), "open_attachment");
  if (command.name == "remote_test")
    return base::spawn(executor, run_remote_test(shell, page.label, reply), "remote_test");
  if (command.name.starts_with("remote_"))
    return base::spawn(executor,
                       run_remote_command(shell, std::string(command.name), page.label, std::move(args), reply),
                       "remote command");
  base::spawn(executor, run_update_command(shell, std::string(command.name), page.label, reply), "update command");
}

// One call from a page: the key, the address, the grant and the arguments checked, then the
// command runs (here, or as a task for the asynchronous ones).
void dispatch_page_command(PageWindow& page, const Json& message, ReplyHandle reply) {
  if (const Json* hello = find_member(message, "hello")) {
    if (!page.awaiting_hello || !hello->is_string()) return reply->refuse("the shell refused the call");
    page.awaiting_hello = false;
    page.key = hello->get<std::string>();
    return reply->ok(nullptr);
  }
  const Json* key = find_member(message, "key");
  const char* uri = webkit_web_view_get_uri(page.view);
  const bool page_allowed = uri != nullptr && (page.allowed.back() == ':'
                                                   ? std::string_view(uri).starts_with(kVerifyPage)
                                                   : url_matches_origin(uri, page.allowed));
  if (!page.key || key == nullptr || !key->is_string() || *key != *page.key || !page_allowed)
    return reply->refuse("the shell refused the call");
  const Json* name = find_member(message, "command");
  const CommandSpec* command = name && name->is_string() ? find_command(name->get<std::string>()) : nullptr;
  if (command == nullptr)
    return reply->refuse("the shell has no command " + (name && name->is_string() ? name->get<std::string>() : ""));
  if (auto allowed = check_command_access(page.capability, page.label, *command); !allowed)
    return reply->refuse(allowed.error());
  Json args = message.contains("args") ? message.at("args") : Json::object();
  if (auto checked = check_command_args(*command, args); !checked) return reply->refuse(checked.error());

  if (command->run == CommandRun::async) return run_async_command(page, *command, std::move(args), reply);
  std::expected<Json, std::string> answer;
  if (command->name == "widen_window")
    answer = widen_window(page, args);
  else if (command->name == "set_zoom")
    answer = set_zoom(page, args);
  else if (command->name == "open_logs_folder")
    answer = open_logs_folder(page);
  else
    answer = verify_report(page, args);
  if (answer)
    reply->ok(*answer);
  else
    reply->refuse(answer.error());
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& page = *static_cast<PageWindow*>(data);
  auto handle = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  gchar* text = jsc_value_to_json(value, 0);
  std::optional<Json> message;
  if (text) {
    if (auto parsed = base::parse_json(text)) message = std::move(*parsed);
  }
  g_free(text);
  if (!message || !message->is_object()) {
    handle->refuse("the shell refused the call");
    return TRUE;
  }
  dispatch_page_command(page, *message, std::move(handle));
  return TRUE;
}

// ---- guards and events --------------------------------------------------------------------

void emit_to_page(PageWindow& page, std::string_view event, const Json& payload) {
  const auto script = emit_event_script(event, payload);
  webkit_web_view_evaluate_javascript(page.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto& page = *static_cast<PageWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show would become a download: verification pages get none.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (page.allowed.back() == ':' && !webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A link the learner clicked to open elsewhere goes to the browser; nothing else opens.
    const bool link_click = webkit_navigation_action_is_user_gesture(action) &&
                            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const bool web = address.starts_with("http://") || address.starts_with("https://");
    webkit_policy_decision_ignore(decision);
    if (page.label == "main" && link_click && web) {
      launch_default(address);
      return TRUE;
    }
    log::warn(page.log_target, "denied a new-window request url={}", address);
    return TRUE;
  }
  const bool allowed = page.allowed.back() == ':'
                           ? address == kVerifyPage || address.starts_with("about:")
                           : url_matches_origin(address, page.allowed);
  if (allowed) return FALSE;
  webkit_policy_decision_ignore(decision);
  log::warn(page.log_target, "blocked a foreign navigation (nothing opened) url={}", address);
  return TRUE;
}

// No page opens a window of its own: a script's window.open ends here.
GtkWidget* on_create_window(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto& page = *static_cast<PageWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  log::warn(page.log_target, "denied a new-window request url={}", uri ? uri : "");
  return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& page = *static_cast<PageWindow*>(data);
  if (event != WEBKIT_LOAD_STARTED) return;
  // A new document: its top frame says hello with a fresh key before anything else runs.
  page.key.reset();
  page.awaiting_hello = true;
}

std::vector<std::string> dragged_paths(GtkSelectionData* selection) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** uri = uris; uri && *uri; ++uri) {
    gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path) paths.push_back(path_text(path));
    g_free(path);
  }
  g_strfreev(uris);
  return paths;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto& page = *static_cast<PageWindow*>(data);
  if (!page.drag_inside) {
    page.drag_inside = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else {
    emit_to_page(page, "corvanel://drag", drag_over_payload());
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto& page = *static_cast<PageWindow*>(data);
  if (page.dropping) return;  // GTK leaves before it drops
  page.drag_inside = false;
  emit_to_page(page, "corvanel://drag", drag_leave_payload());
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto& page = *static_cast<PageWindow*>(data);
  page.dropping = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto& page = *static_cast<PageWindow*>(data);
  g_signal_stop_emission_by_name(widget, "drag-data-received");  // the view itself would open the file
  auto paths = dragged_paths(selection);
  if (page.dropping) {
    page.dropping = false;
    page.drag_inside = false;
    emit_to_page(page, "corvanel://drag", drop_payload(paths));
    gtk_drag_finish(context, TRUE, FALSE, time);
    return;
  }
  emit_to_page(page, "corvanel://drag", drag_enter_payload(paths));
}

// ---- windows ------------------------------------------------------------------------------

WebKitUserContentManager* page_content(PageWindow& page, const std::vector<std::string>& scripts) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& source : scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  const std::string handler(kShellMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_script_message),
                   &page);
  return content;
}

WebKitWebView* new_page_view(PageWindow& page, WebKitWebContext* context, WebKitUserContentManager* content) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);
  // A page's window.open reaches the new-window guard (which refuses and logs it) instead of
  // being dropped unseen by the popup blocker.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
  g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(page.label.c_str()), g_free);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &page);
  g_signal_connect(view, "create", G_CALLBACK(on_create_window), &page);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &page);
  return view;
}

void forget_window(Shell& shell, const std::string& label) {
  auto found = shell.windows.find(label);
  if (found == shell.windows.end()) return;
  shell.windows.erase(found);
}

void destroy_window_later(Shell& shell, std::string label) {
  on_gtk_thread([&shell, label = std::move(label)] {
    auto found = shell.windows.find(label);
    if (found != shell.windows.end()) gtk_widget_destroy(found->second->window);
  });
}

// The window "main" on `origin`: the in-process core's (local mode, capability "main-remote")
// or the shell's own page scheme (remote mode, "main-ui"); `init_script` hands the page its
// server and token.
PageWindow& open_main_window(Shell& shell, const std::string& origin, std::string capability_id,
                             const std::string& init_script, const std::string& page_uri) {
  auto owned = std::make_unique<PageWindow>();
  auto& page = *owned;
  page.shell = &shell;
  page.label = "main";
  page.allowed = origin;
  page.capability = main_window_capability(std::move(capability_id), origin);
  page.log_target = std::string(kServerLog);
  shell.windows.emplace(page.label, std::move(owned));

  auto* content = page_content(page, {init_script, shell_bridge_script(origin)});
  page.view = new_page_view(page, webkit_web_context_get_default(), content);
  const GdkRGBA background{236 / 255.0, 230 / 255.0, 218 / 255.0, 1.0};
  webkit_web_view_set_background_color(page.view, &background);
  g_signal_connect(page.view, "drag-motion", G_CALLBACK(on_drag_motion), &page);
  g_signal_connect(page.view, "drag-leave", G_CALLBACK(on_drag_leave), &page);
  g_signal_connect(page.view, "drag-drop", G_CALLBACK(on_drag_drop), &page);
  g_signal_connect(page.view, "drag-data-received", G_CALLBACK(on_drag_data), &page);

  page.window = gtk_application_window_new(shell.app);
  gtk_window_set_title(GTK_WINDOW(page.window), "Corvanel");
  gtk_window_set_default_size(GTK_WINDOW(page.window), 1180, 780);
  GdkGeometry hints{};
  hints.min_width = 640;
  hints.min_height = 480;
  gtk_window_set_geometry_hints(GTK_WINDOW(page.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_override_background_color(page.window, GTK_STATE_FLAG_NORMAL, &background);
  gtk_container_add(GTK_CONTAINER(page.window), GTK_WIDGET(page.view));
  g_signal_connect_swapped(page.window, "destroy", G_CALLBACK(+[](Shell* s) { forget_window(*s, "main"); }), &shell);
  webkit_web_view_load_uri(page.view, page_uri.c_str());
  gtk_widget_show_all(page.window);
  shell.window_opened = true;
  return page;
}

// ---- remote mode ---------------------------------------------------------------------------

std::string ui_page_origin() {
  return std::string(api::remote::kDesktopPageScheme) + "://" + std::string(api::remote::kDesktopPageHost);
}

void finish_ui_request(WebKitURISchemeRequest* request, int status, std::string body, const std::string& type,
                       bool svg) {
  const auto size = static_cast<gint64>(body.size());
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (svg) soup_message_headers_append(headers, "Content-Security-Policy", std::string(api::kSvgContentSecurityPolicy).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

std::optional<std::string> read_ui_file(const std::filesystem::path& file) {
  auto body = store::detail::read_file(file);  // a regular file only
  if (!body) return std::nullopt;
  return std::move(*body);
}

// corvanel://localhost/<path>: a file of the user-interface folder (the path, then with ".html",
// then with "/index.html"), else its index.html.
void serve_ui_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const bool ours = uri != nullptr && std::string_view(uri).starts_with(ui_page_origin() + "/");
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard hold(shell.remote_mutex);
    folder = shell.ui_folder;
  }
  auto file = folder && ours && path ? ui_asset_file(*folder, path) : std::nullopt;
  auto body = file ? read_ui_file(*file) : std::nullopt;
  if (!body) return finish_ui_request(request, 404, "", "text/plain", false);
  const std::string type(api::static_mime_type(*file));
  finish_ui_request(request, 200, std::move(*body), type, file->extension() == ".svg");
}

// The page scheme is registered CORS-enabled, so that the page's requests to the server are
// ordinary cross-origin requests the server answers with its CORS headers. It is on purpose
// not registered secure: a page of a secure scheme counts as a secure context, whose requests
// to a plain-http server on the home network would be blocked as mixed content.
void register_ui_scheme(Shell& shell) {
  if (shell.scheme_registered) return;
  shell.scheme_registered = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  const std::string scheme(api::remote::kDesktopPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_ui_asset, &shell, nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                              scheme.c_str());
}

std::expected<void, std::string> open_remote_window(Shell& shell, const RemoteEndpoint& endpoint,
                                                    const std::optional<std::filesystem::path>& ui_folder) {
  if (!ui_folder) return std::unexpected(std::string(kUiMissing));
  {
    std::lock_guard hold(shell.remote_mutex);
    if (!shell.ui_folder) shell.ui_folder = ui_folder;
  }
  register_ui_scheme(shell);
  const auto origin = ui_page_origin();
  open_main_window(shell, origin, "main-ui", remote_init_script(origin, endpoint), origin + "/index.html");
  std::lock_guard hold(shell.remote_mutex);
  shell.remote = endpoint;
  return {};
}

// A mode change: the loop ends, the exit handler stops the core, and the program starts
// itself again in place (run_desktop).
void request_relaunch(Shell& shell) {
  shell.relaunch = true;
  if (!shell.exit_code) shell.exit_code = kExitOk;
  g_application_quit(G_APPLICATION(shell.app));
}

// Lets the next image of this process take the single-instance name at once.
void release_instance_name(Shell& shell) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(shell.app));
  if (bus == nullptr) return;
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "ReleaseName",
                                                 g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(u)"),
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (answer) g_variant_unref(answer);
  if (error) {
    log::warn(kShellLog, "the single-instance name could not be released error={}", error->message);
    g_error_free(error);
  }
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// The program's own arguments, as it was started.
std::vector<std::string> own_command_line() { return platform::process_arguments(::getpid()); }

void serve_verification_page(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const auto* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey)) : nullptr;
  auto page = label ? shell.pages->page_for_label(label) : std::nullopt;
  const int status = page ? 200 : 404;
  std::string body = page ? std::move(*page) : std::string("no verification page for this webview");
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, page ? "text/html; charset=utf-8" : "text/plain");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kVerifyPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The hidden windows the verification runner opens, on an ephemeral context of their own.
class GtkHiddenPages final : public HiddenPageHost {
 public:
  explicit GtkHiddenPages(Shell& shell) : shell_(shell) {}

  std::expected<void, VerifyError> open_window(const std::string& label, const std::string& script) override {
    auto opened = std::make_shared<std::promise<std::expected<void, VerifyError>>>();
    auto answer = opened->get_future();
    on_gtk_thread([this, label, script, opened] { opened->set_value(open_on_gtk_thread(label, script)); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return std::unexpected(VerifyError{VerifyError::Kind::failed, "hidden window creation failed: the window system did not answer"});
    return answer.get();
  }

  void close_window(const std::string& label) override { destroy_window_later(shell_, label); }

 private:
  std::expected<void, VerifyError> open_on_gtk_thread(const std::string& label, const std::string& script) {
    if (shell_.verify_context == nullptr)
      return std::unexpected(VerifyError{VerifyError::Kind::unavailable, "the application has not started yet"});
    auto owned = std::make_unique<PageWindow>();
    auto& page = *owned;
    page.shell = &shell_;
    page.label = label;
    page.allowed = std::string(kVerifyScheme) + ":";
    page.capability = verification_capability();
    page.log_target = std::string(kServerLog);
    shell_.windows.emplace(label, std::move(owned));

    std::vector<std::string> scripts{shell_bridge_script(page.allowed)};
    if (!script.empty()) scripts.push_back(script);
    page.view = new_page_view(page, shell_.verify_context, page_content(page, scripts));
    page.window = gtk_offscreen_window_new();
    gtk_window_set_title(GTK_WINDOW(page.window), "Corvanel verification");
    gtk_window_set_default_size(GTK_WINDOW(page.window), 900, 700);
    gtk_widget_set_size_request(GTK_WIDGET(page.view), 900, 700);
    gtk_container_add(GTK_CONTAINER(page.window), GTK_WIDGET(page.view));
    g_object_set_data_full(G_OBJECT(page.window), kLabelKey, g_strdup(label.c_str()), g_free);
    g_signal_connect(page.window, "destroy", G_CALLBACK(+[](GtkWidget* window, Shell* s) {
                       forget_window(*s, static_cast<const char*>(g_object_get_data(G_OBJECT(window), kLabelKey)));
                     }),
                     &shell_);
    gtk_widget_show_all(page.window);
    webkit_web_view_load_uri(page.view, std::string(kVerifyPage).c_str());
    return {};
  }

  Shell& shell_;
};

// ---- start and end ------------------------------------------------------------------------

asio::awaitable<void> open_sign_in_urls(api::HostChannelReceiver addresses) {
  while (auto address = co_await addresses.receive()) {
    on_gtk_thread([uri = std::move(*address)] {
      hand_sign_in_url_to_browser(uri, [](const std::string& page) -> std::optional<std::string> {
        return launch_default_or_error(page);
      });
    });
  }
}

void quit_with(Shell& shell, int code) {
  if (!shell.exit_code) shell.exit_code = code;
  g_application_quit(G_APPLICATION(shell.app));
}

void show_data_folder_in_use(Shell& shell, const std::string& message) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Corvanel \u2014 data folder in use");
  gtk_window_set_application(GTK_WINDOW(dialog), shell.app);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* box, gint, Shell* s) {
                     gtk_widget_destroy(GTK_WIDGET(box));
                     quit_with(*s, kExitFailure);
                   }),
                   &shell);
  gtk_widget_show_all(dialog);
}

std::expected<void, std::string> desktop_setup(Shell& shell) {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::unexpected("this computer has no user data folder");
  shell.data_dir = *roaming / "corvanel";
  if (auto made = store::create_data_folder(*shell.data_dir); !made)
    return std::unexpected("cannot create the data folder: " + made.error().message());

  {
    std::error_code ec;
    shell.program_file = std::filesystem::read_symlink("/proc/self/exe", ec);
    // What an earlier update moved aside goes now that its program no longer runs.
    if (!shell.program_file.empty())
      base::spawn(shell.runtime->executor(), base::run_blocking([program = shell.program_file] {
                    updater::remove_previous_program_folder(program);
                  }),
                  "old program folder");
  }
  auto secrets = store::secrets::open_secret_store();
  shell.keychain = secrets != nullptr;
  auto state = std::make_shared<const ShellDataState>(ShellDataState{*shell.data_dir, DeviceTokenStore{*shell.data_dir, secrets}});
  {
    std::lock_guard hold(shell.remote_mutex);
    shell.data_state = state;
  }
  if (auto endpoint = decide_remote_mode(*state)) {
    // Another machine's server: no lock on this data folder and no core of our own.
    auto opened = open_remote_window(shell, *endpoint, find_ui_assets(UiAssetsFor::desktop));
    if (opened) log::info(kShellLog, "the window is open url={}/index.html", ui_page_origin());
    return opened;
  }
  auto lock = lock_data_dir(*shell.data_dir);
  if (!lock) {
    // Two programs on one data folder lose each other's writes: never run unlocked.
    const bool session_bus = g_application_get_dbus_connection(G_APPLICATION(shell.app)) != nullptr;
    if (lock.error().kind == DataDirLockError::Kind::in_use)
      log_data_folder_in_use(*shell.data_dir, lock.error().holder, session_bus);
    else
      log::error(kServerLog, "data-dir lock unavailable; not starting error={}", lock.error().message());
    show_data_folder_in_use(shell, data_folder_in_use_text(lock.error(), session_bus));
    return {};
  }
  shell.lock = std::move(*lock);

  auto config = server_core_config(*shell.data_dir, find_ui_assets(UiAssetsFor::desktop), cli_release_environment());
  config.verification_runner = shell.runner;
  config.secret_backend = std::move(secrets);
  config.remote_autostart = true;  // the desktop starts the remote listener it was set to
  if (shell.build.release_feed_url && config.version_info)
    config.version_info->release_feed_url = *shell.build.release_feed_url;
  auto [sign_in_sender, sign_in_receiver] = api::open_host_channel();
  config.host_channel = std::move(sign_in_sender);
  base::spawn(shell.runtime->executor(), open_sign_in_urls(std::move(sign_in_receiver)), "sign-in addresses");

  auto core = shell.runtime->block_on(api::start_core(std::move(config)));
  if (!core) return std::unexpected("the core could not start: " + core.error().message);
  const auto origin = core_origin(core->addr.port());
  const auto token = core->token;
  {
    std::lock_guard hold(shell.core_mutex);
    shell.core = std::move(*core);
  }
  open_main_window(shell, origin, "main-remote", local_init_script(origin, token), origin + "/");
  log::info(kShellLog, "the window is open url={}/", origin);
  return {};
}

void focus_main_window(Shell& shell) {
  auto found = shell.windows.find("main");
  if (found == shell.windows.end()) return;
  gtk_window_deiconify(GTK_WINDOW(found->second->window));
  gtk_window_present(GTK_WINDOW(found->second->window));
}

void on_activate(GtkApplication*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.set_up) return focus_main_window(shell);  // a second start of the program
  shell.set_up = true;
  g_application_hold(G_APPLICATION(shell.app));  // until the window or the message box exists

  shell.verify_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(shell.verify_context, std::string(kVerifyScheme).c_str(),
                                         serve_verification_page, &shell, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(shell.verify_context),
                                                        std::string(kVerifyScheme).c_str());
  g_signal_connect(shell.verify_context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }),
                   nullptr);
  shell.runner->set_host(std::make_shared<GtkHiddenPages>(shell));

  auto set_up = desktop_setup(shell);
  g_application_release(G_APPLICATION(shell.app));
  if (!set_up) {
    log::error(kShellLog, "the shell could not start error={}", set_up.error());
    std::cerr << "Corvanel could not start: " << set_up.error() << '\n' << std::flush;
    quit_with(shell, kExitFailure);
  }
}

// A display variable as the start's refusal shows it: "unset", "empty", or its value (bounded),
// bare: the log quotes a value that needs it.
std::string display_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return "unset";
  std::string text = base::repair_utf8(std::string_view(value).substr(0, 256));
  return text.empty() ? std::string("empty") : text;
}

gboolean on_stop_signal(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // Closing every window ends the program as the learner's own close does.
  // Without the lock only the message box was up: that start ends as a failure.
  quit_with(shell, shell.window_opened ? kExitOk : kExitFailure);
  return G_SOURCE_CONTINUE;
}

}  // namespace

DesktopBuild configured_desktop_build() {
  return {std::string(kBuildUpdaterFeedUrl), std::string(kBuildUpdaterPublicKey), std::nullopt};
}

int run_desktop(DesktopBuild build) {
  auto roaming = platform::roaming_app_data_dir();
  std::optional<std::filesystem::path> log_folder;
  if (roaming) log_folder = store::logs_dir(*roaming / "corvanel");
  auto guard = logging::init_logging(log_folder, logging::Console::off);
  if (!web_engine_limits_in_place()) log::warn(kShellLog, "GLib's subprocess launcher was not found");

  // Without a display GTK would end the process with a line on standard error only: the log
  // and the console say why, and how to run without a window.
  if (!gtk_init_check(nullptr, nullptr)) {
    const auto display = display_variable("DISPLAY");
    const auto wayland = display_variable("WAYLAND_DISPLAY");
    log::error(kShellLog, "cannot open display; not starting display={} wayland_display={}", display, wayland);
    std::cerr << "Corvanel could not start: cannot open display (DISPLAY " << display << ", WAYLAND_DISPLAY "
              << wayland << "). Start it in a desktop session, or run the server with corvanel --serve.\n"
              << std::flush;
    guard.release();
    return kExitFailure;
  }

  std::optional<base::Runtime> runtime;
  try {
    runtime.emplace(0, 4);
  } catch (const std::exception& e) {
    std::cerr << "Corvanel could not start its runtime: " << e.what() << '\n';
    guard.release();
    return kExitFailure;
  }

  Shell shell;
  shell.runtime = &*runtime;
  shell.build = std::move(build);
  shell.app = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), &shell);
  g_signal_connect(shell.app, "shutdown", G_CALLBACK(+[](GApplication*, Shell* s) {
                     shutdown_core_on_exit(*s);
                     if (s->relaunch) release_instance_name(*s);  // while the application is still registered
                   }),
                   &shell);
  // A relaunch keeps this process: the web view's processes of the image before it are still
  // its children and end soon after the exec. Nothing in this image waits for them, so each
  // would stay a zombie for the life of the program; GLib reaps each of them (and only them)
  // when it ends. Nothing of this image has started a child yet.
  for (const auto& child : platform::child_processes(::getpid()))
    g_child_watch_add(child.pid, [](GPid, gint, gpointer) {}, nullptr);
  const guint term = g_unix_signal_add(SIGTERM, on_stop_signal, &shell);
  const guint interrupt = g_unix_signal_add(SIGINT, on_stop_signal, &shell);

  const int status = g_application_run(G_APPLICATION(shell.app), 0, nullptr);
  g_source_remove(term);
  g_source_remove(interrupt);
  shutdown_core_on_exit(shell);  // when the loop ended without its shutdown signal
  if (shell.relaunch) {
    std::vector<GtkWidget*> open;  // destroying a window forgets it: not while walking the map
    for (auto& [label, page] : shell.windows)
      if (page->window) open.push_back(page->window);
    for (auto* window : open) gtk_widget_destroy(window);
  }
  shell.windows.clear();
  g_object_unref(shell.app);
  runtime->shutdown();
  if (shell.relaunch) {
    shell.lock.reset();  // the next image takes the data folder's lock afresh
    auto args = own_command_line();
    log::info(kShellLog, "relaunching the program");
    guard.release();
    if (!args.empty()) {
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      const std::string program = shell.relaunch_program ? shell.relaunch_program->string() : "/proc/self/exe";
      // The new image gets the three standard streams only: what a library of this one opened
      // without close-on-exec would otherwise pile up in every image and its web view's
      // processes.
      if (const int failed = platform::mark_close_on_exec_from(3); failed != 0)
        std::cerr << "Corvanel could not mark its descriptors close-on-exec: " << std::strerror(failed) << '\n';
      // The limit the session gave: the new image raises it again and restores that one for the
      // processes it starts (passed on raised, it would know no other).
      platform::restore_started_open_file_limit();
      ::execv(program.c_str(), argv.data());
    }
    std::cerr << "Corvanel could not start itself again: " << std::strerror(errno) << '\n';
    return kExitFailure;
  }
  guard.release();
  return shell.exit_code.value_or(status == 0 ? kExitOk : kExitFailure);
}

}  // namespace corvanel::shell::desktop
