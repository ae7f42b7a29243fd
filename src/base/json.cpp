// The one compiled copy of the JSON value type, its text parser and its writer (base/json.h).
#include "base/json.h"

template class nlohmann::detail::serializer<corvanel::Json>;
template class nlohmann::detail::lexer<corvanel::Json, nlohmann::detail::iterator_input_adapter<const char*>>;
template class nlohmann::detail::parser<corvanel::Json, nlohmann::detail::iterator_input_adapter<const char*>>;
template class nlohmann::detail::lexer<corvanel::Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
template class nlohmann::detail::parser<corvanel::Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
