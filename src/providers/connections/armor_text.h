#pragma once
// Text rules of ASCII-armored OpenPGP blocks that the signature checks of the release
// downloads share.
#include <string_view>

namespace corvanel::providers::connections {

// Whether the text after an armored block's closing line holds anything: a character other
// than space, horizontal tab, carriage return and the line ends themselves. The armor reader
// refuses such input with "trailing data after the armor block".
bool rest_has_text(std::string_view rest);

}  // namespace corvanel::providers::connections
