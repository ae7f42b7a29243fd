#include "store/session/image_refusal.h"

#include "base/ids.h"
#include "base/json_record.h"

namespace corvanel::store::session {

namespace {

struct ImageRefusal {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> endpoint;
  std::optional<std::uint64_t> stated_window;

  template <class V>
  void fields(V& v) {
    v("provider", provider);
    v("model", model);
    v("endpoint", endpoint);
    v("statedWindow", stated_window);
  }
};

bool same_model(const std::optional<std::string>& provider, const std::optional<std::string>& model,
                const ServingModel& serving) {
  return provider.value_or("") == serving.provider && model.value_or("") == serving.model;
}

}  // namespace

MarkerMessage image_refusal_marker(const ServingModel& serving, std::string id) {
  MarkerMessage marker;
  marker.id = std::move(id);
  marker.custom_type = std::string(kImageRefusalType);
  marker.display = false;
  ImageRefusal kept{std::string(serving.provider), std::string(serving.model), std::nullopt, serving.stated_window};
  if (!serving.endpoint.empty()) kept.endpoint = std::string(serving.endpoint);
  marker.details = base::to_json_value(kept);
  marker.timestamp = base::now_iso_timestamp();
  return marker;
}

bool images_refused(const SessionRecord& record, const ServingModel& serving) {
  for (auto message = record.messages.rbegin(); message != record.messages.rend(); ++message) {
    if (const auto* reply = std::get_if<AssistantMessage>(&*message)) {
      if (!same_model(reply->provider, reply->model, serving) || reply->stated_window != serving.stated_window) {
        return false;
      }
      continue;
    }
    const auto* marker = std::get_if<MarkerMessage>(&*message);
    if (marker == nullptr || marker->custom_type != kImageRefusalType || !marker->details) continue;
    auto kept = base::read_json<ImageRefusal>(marker->details->dump());
    if (!kept) return false;
    return same_model(kept->provider, kept->model, serving) && kept->endpoint.value_or("") == serving.endpoint &&
           kept->stated_window == serving.stated_window;
  }
  return false;
}

}  // namespace corvanel::store::session
