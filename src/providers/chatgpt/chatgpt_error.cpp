#include "providers/chatgpt/chatgpt_error.h"

namespace corvanel::providers::chatgpt {

using engine::EngineError;
using engine::EngineErrorKind;

EngineError chatgpt_error_to_engine_error(ChatGptErrorKind kind) {
  switch (kind) {
    case ChatGptErrorKind::Cancelled: return {"Sign-in was cancelled.", EngineErrorKind::cancelled};
    case ChatGptErrorKind::Timeout: return {"Sign-in timed out. Try again.", EngineErrorKind::other};
    case ChatGptErrorKind::Storage:
      return {"Credential storage failed. Sign in again to restore the ChatGPT connection.", EngineErrorKind::other};
    case ChatGptErrorKind::Identity:
      return {"The ChatGPT sign-in could not be verified. Reconnect your account.", EngineErrorKind::auth};
    case ChatGptErrorKind::Scope:
      return {"Plan permission missing \xE2\x80\x94 reconnect and authorize plan use.", EngineErrorKind::auth};
    case ChatGptErrorKind::Disconnected: return {"No connected ChatGPT account.", EngineErrorKind::auth};
    case ChatGptErrorKind::Background: return {"Background use of the ChatGPT plan is turned off.", EngineErrorKind::auth};
    case ChatGptErrorKind::Catalog:
      return {"The ChatGPT model list is unavailable. Retry the connection and choose an available model explicitly. No "
              "API key was used as a fallback.",
              EngineErrorKind::invalid_request};
    case ChatGptErrorKind::Expired: return {"ChatGPT session expired \xE2\x80\x94 reconnect your account.", EngineErrorKind::auth};
    case ChatGptErrorKind::SignInRejected:
      return {"ChatGPT didn't allow this account to sign in to Corvanel, so nothing was saved. Free ChatGPT accounts can't "
              "be used by apps like Corvanel \xE2\x80\x94 sign in with a paid plan (such as Plus, Pro, Team or Edu), or "
              "connect Claude or another provider instead.",
              EngineErrorKind::auth};
    case ChatGptErrorKind::Network:
      return {"Could not reach ChatGPT. Check your connection and try again.", EngineErrorKind::other};
    case ChatGptErrorKind::Pending: return {"A ChatGPT sign-in is already in progress.", EngineErrorKind::other};
    case ChatGptErrorKind::Unavailable: return {"The ChatGPT connection is unavailable right now.", EngineErrorKind::other};
  }
  return {"The ChatGPT connection is unavailable right now.", EngineErrorKind::other};
}

std::string_view chatgpt_error_code(ChatGptErrorKind kind) {
  switch (kind) {
    case ChatGptErrorKind::Cancelled: return "Cancelled";
    case ChatGptErrorKind::Timeout: return "Timeout";
    case ChatGptErrorKind::Storage: return "Storage";
    case ChatGptErrorKind::Identity: return "Identity";
    case ChatGptErrorKind::Scope: return "Scope";
    case ChatGptErrorKind::Disconnected: return "Disconnected";
    case ChatGptErrorKind::Background: return "Background";
    case ChatGptErrorKind::Catalog: return "Catalog";
    case ChatGptErrorKind::Expired: return "Expired";
    case ChatGptErrorKind::SignInRejected: return "SignInRejected";
    case ChatGptErrorKind::Network: return "Network";
    case ChatGptErrorKind::Pending: return "Pending";
    case ChatGptErrorKind::Unavailable: return "Unavailable";
  }
  return "Unavailable";
}

std::string chatgpt_error_message(ChatGptErrorKind kind) { return chatgpt_error_to_engine_error(kind).message; }

}  // namespace corvanel::providers::chatgpt
