#include "agents/jobs/progress_label.h"

#include "agents/citations/brief_links.h"

#include <optional>

namespace corvanel::agents::jobs {
namespace {

// The argument when present and a string.
std::optional<std::string> text_argument(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string labelled(std::string_view verb, const std::optional<std::string>& detail) {
  return detail ? std::string(verb) + " " + *detail : std::string(verb);
}

std::optional<std::string> quoted(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return "\"" + *text + "\"";
}

}  // namespace

std::string tool_progress_label(std::string_view tool_name, const Json& arguments) {
  if (tool_name == "web_fetch" || tool_name == "web_fetch_pdf") {
    const auto url = text_argument(arguments, "url");
    return labelled("fetching", url ? citations::url_host(*url) : std::nullopt);
  }
  if (tool_name == "web_search") return labelled("searching", quoted(text_argument(arguments, "query")));
  if (tool_name == "scholar_paper") return labelled("reading paper record", text_argument(arguments, "doi"));
  if (tool_name == "scholar_search") return labelled("searching papers", quoted(text_argument(arguments, "query")));
  return "running " + std::string(tool_name);
}

}  // namespace corvanel::agents::jobs
