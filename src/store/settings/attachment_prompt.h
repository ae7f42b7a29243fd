#pragma once
// The texts that tell the model which attachments a session holds and how to open them: the
// system prompt's section listing the sent attachments, and the note added to a user message
// that carries attachments. Both depend on whether the PDF reader is switched on.
#include "store/attachments/record.h"

#include <optional>
#include <string>
#include <vector>

namespace corvanel::store::settings {

// A folder: "folder, <n> file(s)"; a file: its media type, or "unknown type".
std::string attachment_type_text(const attachments::AttachmentRecord& record);

// "# The learner's attachments" with one line per sent attachment; none when nothing was sent.
std::optional<std::string> attachments_prompt_section(const std::vector<attachments::AttachmentRecord>& attachments,
                                                      bool pdf_reader_on);

// The note for one message's attachments, in the order the message names them.
std::string attachments_message_note(const std::vector<const attachments::AttachmentRecord*>& attachments,
                                     bool pdf_reader_on);

}  // namespace corvanel::store::settings
