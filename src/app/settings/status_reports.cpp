/*
 * Answers two small status questions as JSON, one from a newly made search backend and one from
 * the secret store held in the services.
 */
#include "app/settings/status_reports.h"

#include "app/services.h"
#include "tools/web/search.h"

#include <string>

namespace corvanel::app {

Json web_search_status() {
  const auto backend = tools::web::new_duckduckgo_backend();
  Json answer = Json::object();
  answer["available"] = true;
  answer["engine"] = backend->name();
  answer["reason"] = backend->note().value_or(std::string());
  return answer;
}

Json security_report(const Services& services) {
  Json answer = Json::object();
  // An empty `secret_store` means that no keychain is in use, so the name is null.
  if (services.secret_store) {
    answer["secretStorage"] = "keychain";
    answer["keychainName"] = std::string(services.secret_store->secret_backend_name());
  } else {
    answer["secretStorage"] = "file";
    answer["keychainName"] = nullptr;
  }
  return answer;
}

}  // namespace corvanel::app
