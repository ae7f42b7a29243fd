#pragma once
// The mode of one chat turn, decided when the turn starts and fixed for it: probing the
// learner's understanding, teaching along the plan, or a practice session.
#include <cstdint>

namespace corvanel::agents::tools {

enum class TurnMode : std::uint8_t { probe = 0, teach = 1, practice = 2 };

}  // namespace corvanel::agents::tools
