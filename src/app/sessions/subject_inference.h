#pragma once
// The subject of a session the learner did not sort: inferred in the background from the
// learner's first message by the subject model, once per session and run, and stored with
// source "inferred" unless the learner chose a subject meanwhile. Nothing here reaches the
// learner; outcomes are logged.
//
//   spawn_subject_inference(state, stored_session, executor);   // after the first message is stored
#include "agents/subjects/subject_inference.h"
#include "store/session/record.h"
#include "store/session/store.h"
#include "store/session/usage.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvanel::app {

struct Services;
struct SubjectingState;

// Starts the inference when it is on, the session has no subject and holds exactly one
// learner message with text, and no inference of the chat runs. Never waits.
void spawn_subject_inference(const std::shared_ptr<Services>& state, const store::session::SessionRecord& session,
                             const boost::asio::any_io_executor& executor);
void release_subject_slot(SubjectingState& subjecting, std::string_view chat_id);

// The task: the subject model is shown the first message and the book list (without it, told
// that the list is unavailable). However it ends, the chat's slot is released.
boost::asio::awaitable<void> infer_session_subject(std::shared_ptr<Services> state, std::string chat_id,
                                                  std::string first_message);

struct SubjectRound {
  std::string model_label;  // "<provider>:<model>"
  agents::subjects::InferredSubject subject;
  store::session::CallUsage usage;
};
enum class SubjectApplied { applied, not_applied, session_gone };

// Under the chat's write lock: stores the round's usage and, unless the learner chose a
// subject, the inferred one. `updatedAt` stays.
std::expected<SubjectApplied, store::StoreError> apply_inferred_subject(const store::session::ChatStore& chats,
                                                                        std::string_view chat_id,
                                                                        const SubjectRound& round);

}  // namespace corvanel::app
