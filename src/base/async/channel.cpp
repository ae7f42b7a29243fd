/*
 * Turns a channel error into fixed literal text; a value outside the enumerators reads as a closed
 * channel.
 */
#include "base/async/channel.h"

namespace corvanel::base {

std::string_view message(ChannelError error) {
  switch (error) {
    case ChannelError::closed:
      return "channel closed";
    case ChannelError::full:
      return "channel full";
    case ChannelError::cancelled:
      return "cancelled";
  }
  return "channel closed";
}

}  // namespace corvanel::base
