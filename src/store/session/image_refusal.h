#pragma once
// What a chat learned when its model refused the images a request carried (a text-only server
// behind a custom endpoint, a model that is not multimodal): a marker out of view, so that its
// later requests to that provider, model and endpoint, and the `read` tool's mode, know that
// the model takes no images, until the learner changes the model or its settings.
//
//   session.messages.push_back(image_refusal_marker(serving, base::new_id("msg")));
//   if (images_refused(session, serving)) ...;  // send the omit mode's note in place of images
#include "store/session/record.h"
#include "store/session/transcript_measures.h"

#include <string>
#include <string_view>

namespace corvanel::store::session {

inline constexpr std::string_view kImageRefusalType = "image-refusal";

// The marker for a refusal by the model `serving` names (its provider, model, endpoint and
// window as stated then).
MarkerMessage image_refusal_marker(const ServingModel& serving, std::string id);

// Whether the newest such marker holds for `serving`: the same provider, model and endpoint
// under the same stated window, and every reply since asked of that model under that window.
// A reply of another model since (the learner changed the chat's model) or a stated window
// changed (its settings) lets it lapse: the model is tried with images once more.
bool images_refused(const SessionRecord& record, const ServingModel& serving);

}  // namespace corvanel::store::session
