/*
 * Turns the saved server settings and device token into the endpoint of a run, and carries out the
 * commands that change them. `decide_remote_mode` makes the endpoint, which comes back to the
 * commands as `in_use`, while the settings are read afresh from disk on each call; the two can
 * therefore differ until the next start. Each command checks the window label first and writes
 * only after its other checks have passed. A refusal is a sentence without a relaunch, and only
 * connecting and disconnecting can ask for one.
 */
#include "shell/desktop/remote_mode.h"

#include "shell/desktop/page_rules.h"
#include "base/log.h"
#include "store/atomic.h"

#include <system_error>

namespace corvanel::shell::desktop {

// An https address passes for any host that validates, a plain http one only for a host that
// `plain_http_allowed` accepts. Saving, connecting and testing all go through here, so they refuse
// the same addresses with the same sentences.
std::expected<ServerAddress, std::string> usable_server_address(std::string_view saved_url) {
  auto address = validate_server_address(saved_url);
  if (!address) return address;
  if (!address->https && !plain_http_allowed(address->host)) return std::unexpected(std::string(kPlainHttpRefusal));
  return address;
}

std::optional<RemoteEndpoint> decide_remote_mode(const ShellDataState& state) {
  auto config = read_remote_config(state.data_dir);
  if (!config || !config->active) return std::nullopt;
  // Not `usable_server_address`: that would return only a sentence for a refused plain-http host,
  // and the address is still needed below for the blocked endpoint.
  auto address = validate_server_address(config->url);
  if (!address) {
    log::warn(kRemoteLog, "the saved remote server address is invalid; running locally reason={}", address.error());
    return std::nullopt;
  }
  RemoteEndpoint endpoint;
  endpoint.base_url = address->base;
  endpoint.host = address->host;
  endpoint.https = address->https;
  endpoint.device_name = validate_device_name(config->device_name).value_or(std::string());
  if (!address->https && !plain_http_allowed(address->host)) {
    // The token is not even read: nothing of it may travel in clear to such a host.
    log::warn(kRemoteLog, "plain http to a non-private host is refused; the token stays home server={}",
              endpoint.base_url);
    endpoint.blocked = std::string(kPlainHttpRefusal);
    // A blocked endpoint is returned, not nothing, because nothing would mean running on local
    // data. The page gets the reason through `remote_init_script`, and `choose_core_target` gives
    // no target for it.
    return endpoint;
  }
  // A missing token does not stop remote mode; the endpoint is used with an empty one.
  endpoint.token = read_device_token(state.tokens).value_or(std::string());
  log::info(kRemoteLog, "remote mode: using a Corvanel server instead of the local core server={}", endpoint.base_url);
  return endpoint;
}

std::string remote_init_script(std::string_view origin, const RemoteEndpoint& endpoint) {
  Json remote = Json::object();
  remote["name"] = endpoint.host;
  remote["url"] = endpoint.base_url;
  remote["deviceName"] = endpoint.device_name;
  remote["clientVersion"] = std::string(kClientVersion);
  remote["apiCompat"] = kApiCompat;
  remote["blocked"] = endpoint.blocked ? Json(*endpoint.blocked) : Json(nullptr);
  Json record = Json::object();
  record["baseUrl"] = endpoint.base_url;
  // `decide_remote_mode` already leaves the token empty when blocked; the test keeps that rule for
  // an endpoint filled in elsewhere.
  record["token"] = endpoint.blocked ? std::string() : endpoint.token;
  record["remote"] = std::move(remote);
  return hand_over_script(origin, record);
}

Json remote_status_record(const ShellDataState& state, const std::optional<RemoteEndpoint>& in_use) {
  auto config = read_remote_config(state.data_dir);
  // Only the presence of the token goes into the record, not its text.
  const bool token_saved = read_device_token(state.tokens).has_value();
  Json record = Json::object();
  // The mode tells what this run uses, not what is saved. After a first save in a local run it is
  // "local", with `config` filled, its `active` false and `server` null.
  record["mode"] = in_use ? "remote" : "local";
  if (config) {
    Json saved = Json::object();
    saved["url"] = config->url;
    saved["deviceName"] = config->device_name;
    saved["active"] = config->active;
    record["config"] = std::move(saved);
  } else {
    record["config"] = nullptr;
  }
  record["tokenSaved"] = token_saved;
  record["storage"] = state.tokens.keychain ? "keychain" : "file";
  if (in_use) {
    Json server = Json::object();
    server["name"] = in_use->host;
    server["url"] = in_use->base_url;
    record["server"] = std::move(server);
  } else {
    record["server"] = nullptr;
  }
  return record;
}

namespace {

RemoteCommandOutcome remote_refusal(std::string_view sentence) {
  return RemoteCommandOutcome{std::unexpected(std::string(sentence)), false};
}

// A text argument, or none when absent or null (the command layer checked the types).
std::optional<std::string> remote_text_arg(const Json& args, std::string_view key) {
  const Json* value = find_member(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

RemoteCommandOutcome remote_status_command(std::string_view label, const ShellDataState* state,
                                           const std::optional<RemoteEndpoint>& in_use) {
  if (label != "main") return remote_refusal(kOnlyMainRemote);
  if (state == nullptr) return remote_refusal(kStillStarting);
  return {remote_status_record(*state, in_use), false};
}

RemoteCommandOutcome remote_save_command(std::string_view label, const ShellDataState* state,
                                         const std::optional<RemoteEndpoint>& in_use, const Json& args) {
  if (label != "main") return remote_refusal(kOnlyMainRemote);
  // A missing argument is treated as an empty text and goes through the same check as a given one.
  // Every argument is checked before the first write, so a bad name or token leaves the stored
  // settings as they were.
  auto address = usable_server_address(remote_text_arg(args, "url").value_or(std::string()));
  if (!address) return remote_refusal(address.error());
  auto name = validate_device_name(remote_text_arg(args, "deviceName").value_or(std::string()));
  if (!name) return remote_refusal(name.error());
  std::optional<std::string> token;
  // A token that is absent or only white space leaves the saved one in place, so the address or
  // name can be changed without typing it again.
  if (auto given = remote_text_arg(args, "token"); given && !trim_white_space(*given).empty()) {
    auto checked = validate_device_token(*given);
    if (!checked) return remote_refusal(checked.error());
    token = std::move(*checked);
  }
  if (state == nullptr) return remote_refusal(kStillStarting);
  // Stored before the settings, so a token that cannot be saved also keeps the new address from
  // being written.
  if (token) {
    if (auto saved = save_device_token(state->tokens, *token); !saved) return remote_refusal(saved.error());
  }
  auto current = read_remote_config(state->data_dir);
  // The active flag is carried over, so saving does not switch the mode: a first save writes
  // false, and a save over an active setting keeps true.
  RemoteConfig next{address->base, *name, current ? current->active : false};
  if (!write_remote_config(state->data_dir, next)) return remote_refusal(kSettingsNotSaved);
  return {remote_status_record(*state, in_use), false};
}

RemoteCommandOutcome remote_connect_command(std::string_view label, const ShellDataState* state) {
  if (label != "main") return remote_refusal(kOnlyMainRemote);
  if (state == nullptr) return remote_refusal(kStillStarting);
  auto config = read_remote_config(state->data_dir);
  if (!config) return remote_refusal(kSaveAddressFirst);
  if (auto address = usable_server_address(config->url); !address) return remote_refusal(address.error());
  // Tested before anything is written, so that the relaunch does not start remote mode without a
  // token.
  if (!read_device_token(state->tokens)) return remote_refusal(kSaveTokenFirst);
  config->active = true;
  // The relaunch is asked for only after this write has succeeded, since the new process decides
  // its mode from the file.
  if (!write_remote_config(state->data_dir, *config)) return remote_refusal(kSettingsNotSaved);
  log::info(kRemoteLog, "relaunching into remote mode");
  return {Json(nullptr), true};
}

RemoteCommandOutcome remote_disconnect_command(std::string_view label, const ShellDataState* state,
                                               const std::optional<RemoteEndpoint>& in_use, const Json& args) {
  if (label != "main") return remote_refusal(kOnlyMainRemote);
  const bool remote_now = in_use.has_value();
  if (state == nullptr) return remote_refusal(kStillStarting);
  const Json* forget = find_member(args, "forget");
  // Only the boolean true forgets the server. An absent value, false or the text "true" just
  // switches the setting off and keeps address and token.
  if (forget != nullptr && forget->is_boolean() && forget->get<bool>()) {
    remove_device_token(state->tokens);
    (void)store::remove_file_durable(state->data_dir / kRemoteConfigFile);
  } else if (auto config = read_remote_config(state->data_dir)) {
    config->active = false;
    if (!write_remote_config(state->data_dir, *config)) return remote_refusal(kSettingsNotSaved);
  }
  // A run on local data is already in the mode asked for, so the saved change is enough and no
  // relaunch is needed.
  if (!remote_now) return {Json(nullptr), false};
  log::info(kRemoteLog, "relaunching on this computer's own data");
  return {Json(nullptr), true};
}

}  // namespace corvanel::shell::desktop
