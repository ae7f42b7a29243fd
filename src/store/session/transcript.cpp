/*
 * Reads transcript messages and content blocks; both readers always return true, since an element
 * that does not fit is kept raw.
 */
#include "store/session/transcript.h"

namespace corvanel::base {

bool JsonCodec<store::session::Block>::read(JsonNode node, store::session::Block& out, JsonReadContext& cx) {
  return detail::BlockCodec::read(node, "type", out, cx);
}

bool JsonCodec<store::session::StoredMessage>::read(JsonNode node, store::session::StoredMessage& out,
                                                    JsonReadContext& cx) {
  // Must match the key `write` uses, or stored messages would read back raw.
  return detail::StoredMessageCodec::read(node, "role", out, cx);
}

}  // namespace corvanel::base
