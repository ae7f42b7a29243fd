/*
 * Turns the JSON arguments of a tool call into one read of the shared map and renders the rows
 * that come back as plain text, one after another. The `answer` methods follow the same ladder: a
 * failed read becomes an error reply with the family's prefix, an empty or absent result becomes
 * an ordinary text reply, and rows go through `joined_lines` with a formatter. The audit and
 * teaching families differ in prefix, wording and how much of a row they print, not in how they
 * read.
 */
#include "agents/tools/graphmap/map_tools.h"

#include "agents/tools/input_schema.h"
#include "base/unicode.h"
#include "store/subject.h"

namespace corvanel::agents::graphmap {
namespace {

using corvanel::tools::error_reply;
using corvanel::tools::text_reply;
using corvanel::tools::ToolReply;

// An em dash in UTF-8 with a blank on each side; the escaped bytes keep the text the same whatever
// encoding the source is read in.
constexpr std::string_view kDash = " \xE2\x80\x94 ";

// The argument's text; a missing key or a value of another type reads as empty.
std::string_view text_argument(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) return {};
  // Taking the string by reference avoids a copy, so the returned view points into `arguments` and
  // is valid only while that JSON value lives unchanged.
  return found->get_ref<const std::string&>();
}

// Puts the newline between rows and none after the last: rows a, b and c give two newlines. No
// rows give an empty string, so a caller that wants to say something about an empty list must test
// for it first.
template <class T, class Line>
std::string joined_lines(const std::vector<T>& rows, Line line) {
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) text += '\n';
    text += line(rows[i]);
  }
  return text;
}

// Only 1 takes the singular, so 0 reads "0 propositions".
std::string count_text(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " proposition" : " propositions");
}

// Schema for a tool with exactly one argument, a required string. Without a description the key is
// left out rather than written as null. "Required" binds what the model is told; `text_argument`
// still reads a missing key as empty.
Json string_property_schema(const char* name, std::optional<const char*> description) {
  Json schema = Json::object();
  schema["type"] = "string";
  if (description) schema["description"] = *description;
  return agents::tools::tool_input_schema({{name, std::move(schema), true}});
}

// One prefix for each family of tools; the map's own error text is appended to it unchanged.
constexpr std::string_view kAuditReadFailure = "Could not read the graph: ";
constexpr std::string_view kTeachReadFailure = "Could not read the knowledge graph: ";

}  // namespace

std::string map_proposition_line(const MapProposition& proposition) {
  std::string line = proposition.id;
  line += kDash;
  line += proposition.name;
  line += ": ";
  line += proposition.statement;
  if (proposition.born_in) line += " [born in " + *proposition.born_in + "]";
  // Unlike the birth tag, which is left out when the session is unknown, the subject tag is always
  // printed. A proposition p1 named Inertia with neither field set ends in " [subject: none]"
  // right after its statement.
  std::optional<std::string_view> label;
  if (proposition.discipline) label = store::discipline_label(*proposition.discipline);
  line += " [subject: ";
  line += label.value_or("none");
  line += "]";
  return line;
}


std::string FindTool::name() const { return "find"; }
std::string FindTool::description() const {
  return "Case-insensitive glob over node names, statements AND aliases (a bare term gets surrounding wildcards). "
         "Each hit returns id, name, the full statement, and its birth-session id.";
}
Json FindTool::input_schema() const { return string_property_schema("pattern", std::nullopt); }
ToolReply FindTool::answer(const Json& arguments) const {
  // The pattern is passed on untrimmed, unlike the session ids below, because compiling a map
  // pattern trims it.
  auto hits = map_->find_propositions(text_argument(arguments, "pattern"));
  if (!hits) return error_reply(std::string(kAuditReadFailure) + hits.error());
  if (hits->empty()) return text_reply("no matches");
  return text_reply(joined_lines(*hits, map_proposition_line));
}

std::string AuditListSessionsTool::name() const { return "list_sessions"; }
std::string AuditListSessionsTool::description() const {
  return "List every birth session of the graph: name, kind, proposition count, and the id to pass to "
         "list_propositions.";
}
Json AuditListSessionsTool::input_schema() const { return agents::tools::tool_input_schema({}); }
ToolReply AuditListSessionsTool::answer(const Json&) const {
  auto sessions = map_->birth_sessions();
  if (!sessions) return error_reply(std::string(kAuditReadFailure) + sessions.error());
  if (sessions->empty()) return text_reply("the graph is empty");
  // Rows keep the map's order, most recently active first, although this tool prints no dates to
  // show it.
  return text_reply(joined_lines(*sessions, [](const MapSession& session) {
    return session.name + std::string(kDash) + session.kind + ", " + count_text(session.count) + " (id: " + session.id +
           ")";
  }));
}

std::string AuditListPropositionsTool::name() const { return "list_propositions"; }
std::string AuditListPropositionsTool::description() const {
  return "List a session's born propositions WITH full statement text. `session` is an id from list_sessions.";
}
Json AuditListPropositionsTool::input_schema() const { return string_property_schema("session", std::nullopt); }
ToolReply AuditListPropositionsTool::answer(const Json& arguments) const {
  // The map compares ids byte for byte, so blanks around a copied id would make it miss. The
  // result still points into `arguments`.
  const std::string_view session = base::trim(text_argument(arguments, "session"));
  auto born = map_->session_propositions(session);
  if (!born) return error_reply(std::string(kAuditReadFailure) + born.error());
  // Two layers are unpacked in turn: the expected says whether the read worked, the optional
  // inside it whether any proposition was born in the session. An unknown id is therefore a text
  // reply that points to the listing tool, not an error.
  if (!*born) {
    return text_reply("No session `" + std::string(session) + "`" + std::string(kDash) +
                      "call list_sessions for the current ids.");
  }
  return text_reply(joined_lines(**born, map_proposition_line));
}

std::string ListSessionsTool::name() const { return "list_sessions"; }
std::string ListSessionsTool::description() const {
  return "List every session (chat or imported notes file) that ever contributed a proposition to the learner's "
         "knowledge map, most recent first. Each line carries the name, kind, proposition count, created / "
         "last-active dates, and the id to pass to list_propositions. Use it to see what earlier sessions "
         "established before probing.";
}
Json ListSessionsTool::input_schema() const { return agents::tools::tool_input_schema({}); }
ToolReply ListSessionsTool::answer(const Json&) const {
  auto sessions = map_->birth_sessions();
  if (!sessions) return error_reply(std::string(kTeachReadFailure) + sessions.error());
  if (sessions->empty()) {
    return text_reply("The knowledge graph is empty \xE2\x80\x94 no sessions have contributed propositions yet.");
  }
  // The two dates fall back to "unknown" separately; both are missing when none of the session's
  // propositions is dated.
  return text_reply(joined_lines(*sessions, [](const MapSession& session) {
    return session.name + std::string(kDash) + session.kind + ", " + count_text(session.count) + ", created " +
           session.created.value_or("unknown") + ", last active " + session.last_active.value_or("unknown") +
           " (id: " + session.id + ")";
  }));
}

std::string ListPropositionsTool::name() const { return "list_propositions"; }
std::string ListPropositionsTool::description() const {
  return "List the NAMES of the propositions born in one session of the learner's knowledge map. `session` is an id "
         "from list_sessions.";
}
Json ListPropositionsTool::input_schema() const {
  return string_property_schema("session", "A session id from list_sessions.");
}
// The lookup works as in the audit tool of the same name, but the rows carry names only, so
// neither proposition ids nor statements reach the teaching agent through this reply.
ToolReply ListPropositionsTool::answer(const Json& arguments) const {
  const std::string_view session = base::trim(text_argument(arguments, "session"));
  auto born = map_->session_propositions(session);
  if (!born) return error_reply(std::string(kTeachReadFailure) + born.error());
  if (!*born) {
    return text_reply("No session `" + std::string(session) +
                      "` is known to the map \xE2\x80\x94 call list_sessions for the current list of ids.");
  }
  return text_reply(joined_lines(**born, [](const MapProposition& proposition) { return "- " + proposition.name; }));
}

// The three tools share ownership of one map. The teaching tools reuse two of these names, so an
// agent offered both sets could not tell them apart by name.
std::vector<corvanel::tools::ToolHandle> audit_map_tools(GraphMapPtr map) {
  return {std::make_shared<FindTool>(map), std::make_shared<AuditListSessionsTool>(map),
          std::make_shared<AuditListPropositionsTool>(map)};
}

}  // namespace corvanel::agents::graphmap
