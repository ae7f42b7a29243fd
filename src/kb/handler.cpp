/*
 * Answers the MCP methods of the knowledge-base server. KbServer::call picks a branch by method
 * name; each branch checks its parameters before any work, then hands the knowledge read to
 * run_kb_job, which waits for a permit and runs it on the blocking pool. The results are wrapped
 * in the JSON shapes that MCP clients expect. Bad parameters and unfinished jobs become protocol
 * errors, while a tool's own failure is a normal answer marked as an error.
 */
#include "kb/handler.h"

#include "base/async/runtime.h"
#include "base/log.h"
#include "kb/server.h"
#include "kb/tools.h"

#include <type_traits>
#include <utility>

namespace corvanel::kb {
namespace {

using net::mcp::McpAnswer;
using net::mcp::McpError;

// Sent to clients with the server info. It names tools, so renaming one of them means changing
// this text too.
constexpr std::string_view kInstructions =
    "Read-only access to an Corvanel learner's knowledge map (facts, the arguments linking them, the learner's "
    "highlights and review state) and study-session transcripts. Nothing can be changed through this server. Start "
    "with search_knowledge or list_sessions; follow ids into get_node and get_session.";

constexpr std::string_view kMarkdown = "text/markdown";

// One knowledge read on the blocking pool, once a permit is free. None when the job did not
// finish (it threw, or the permits closed).
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> run_kb_job(base::Semaphore permits, F job,
                                                                            std::string_view what) {
  using R = std::invoke_result_t<F>;
  // The permit stays in this coroutine's frame until it returns, so it covers the whole job and
  // not just its start.
  auto permit = co_await permits.acquire();
  if (!permit) co_return std::nullopt;
  std::optional<R> result;
  std::string failure;
  // An exception from the job is turned into an empty result here, so callers have one case to
  // handle and the coroutine that answers the request does not throw for it.
  try {
    result.emplace(co_await base::run_blocking(std::move(job)));
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // The exception's text goes to the log only; callers answer with a general message. `what` is
  // read after the wait, so its text must outlive the job, as the literals passed by the callers
  // do.
  if (!result) log::warn(kKbMcpLog, "knowledge-base job failed job={} error={}", what, failure);
  co_return result;
}

Json session_resource(const KbSessionSummary& row) {
  Json entry = Json::object();
  entry["uri"] = std::string(kSessionResourcePrefix) + row.id;
  entry["name"] = row.id;
  entry["title"] = row.title.empty() ? std::string("Untitled session") : row.title;
  entry["description"] = "A study session's transcript as Markdown.";
  entry["mimeType"] = kMarkdown;
  return entry;
}

Json notebook_resource() {
  Json entry = Json::object();
  entry["uri"] = kNotebookResource;
  entry["name"] = "notebook";
  entry["title"] = "Notebook";
  entry["description"] = "The whole knowledge map as Markdown.";
  entry["mimeType"] = kMarkdown;
  return entry;
}

// The answer is fixed, so it needs neither a permit nor a read. Its uriTemplate has to agree with
// the addresses that session_resource builds from kSessionResourcePrefix.
Json session_template() {
  Json entry = Json::object();
  entry["uriTemplate"] = "corvanel://session/{id}";
  entry["name"] = "session";
  entry["title"] = "Session transcript";
  entry["description"] = "A study session's transcript as Markdown; ids come from list_sessions.";
  entry["mimeType"] = kMarkdown;
  Json list = Json::array();
  list.push_back(std::move(entry));
  Json out = Json::object();
  out["resourceTemplates"] = std::move(list);
  return out;
}

// Wraps the text as the single content item of a tool result. isError lets the client tell a
// failed tool from a failed request.
Json tool_result(std::string text, bool is_error) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json content = Json::array();
  content.push_back(std::move(item));
  Json out = Json::object();
  out["content"] = std::move(content);
  out["isError"] = is_error;
  return out;
}

McpError kb_protocol_error(int code, std::string message) { return McpError{code, std::move(message), nullptr}; }

}  // namespace

Json kb_server_info() {
  // An empty object still announces the capability; a client takes a missing key to mean that the
  // server does not offer it.
  Json capabilities = Json::object();
  capabilities["resources"] = Json::object();
  capabilities["tools"] = Json::object();
  Json server = Json::object();
  server["name"] = "corvanel-knowledge";
  server["version"] = "0.1.0";
  server["title"] = "Corvanel knowledge base";
  Json info = Json::object();
  info["capabilities"] = std::move(capabilities);
  info["serverInfo"] = std::move(server);
  info["instructions"] = kInstructions;
  return info;
}

boost::asio::awaitable<McpAnswer> KbServer::call(net::mcp::McpCall call) {
  // `call` is taken by value, so it lives in this coroutine's frame. The handlers below receive
  // `params` by reference and stay valid across their waits because this frame awaits them.
  const Json& params = call.params;
  if (call.method == "resources/list") co_return co_await list_resources(params);
  if (call.method == "resources/templates/list") co_return session_template();
  if (call.method == "resources/read") co_return co_await read_resource(params);
  if (call.method == "tools/list") {
    Json out = Json::object();
    out["tools"] = list_kb_tools();
    co_return out;
  }
  if (call.method == "tools/call") co_return co_await call_tool(params);
  co_return std::unexpected(net::mcp::method_not_found(call.method));
}

boost::asio::awaitable<McpAnswer> KbServer::list_resources(const Json& params) {
  log::info(kKbMcpLog, "knowledge-base resource list resource=list");
  std::uint64_t offset = 0;
  const Json* cursor = params.is_object() ? find_member(params, "cursor") : nullptr;
  // An absent or null cursor starts at the first session. Anything else must be a text that parses
  // as a position, and is refused before a permit is taken.
  if (cursor != nullptr && !cursor->is_null()) {
    std::optional<std::uint64_t> position;
    if (cursor->is_string()) position = kb_parse_position(cursor->get_ref<const std::string&>());
    if (!position) co_return std::unexpected(kb_protocol_error(net::mcp::kInvalidParams, "unknown cursor"));
    offset = *position;
  }
  // The job holds its own copy of the knowledge handle, as it runs on another thread.
  auto list = [knowledge = knowledge] { return knowledge->list_kb_sessions(); };
  auto listed = co_await run_kb_job(job_permits_, std::move(list), "resource list");
  // Two layers are unwrapped: an empty outer value means the job did not finish, and an error
  // inside is the listing's own failure, whose message is passed on.
  if (!listed) co_return std::unexpected(kb_protocol_error(net::mcp::kInternalError, "listing did not finish"));
  if (!*listed) co_return std::unexpected(kb_protocol_error(net::mcp::kInternalError, listed->error()));
  const std::vector<KbSessionSummary>& rows = **listed;

  Json resources = Json::array();
  // The notebook comes on the first page only and is not counted, so that page can hold one entry
  // more than kKbResourcePage.
  if (offset == 0) resources.push_back(notebook_resource());
  // Comparing `at - offset` avoids a sum that could overflow for a huge cursor. An offset past the
  // end gives an empty page.
  for (std::uint64_t at = offset; at < rows.size() && at - offset < kKbResourcePage; ++at) {
    resources.push_back(session_resource(rows[static_cast<std::size_t>(at)]));
  }
  Json out = Json::object();
  out["resources"] = std::move(resources);
  // The first test keeps the sum from wrapping round to a small number, which would offer a false
  // next page. If the page size were 2, five sessions would give the cursors "2" and "4", and the
  // page at 4 would have none.
  if (offset <= std::numeric_limits<std::uint64_t>::max() - kKbResourcePage && offset + kKbResourcePage < rows.size()) {
    out["nextCursor"] = std::to_string(offset + kKbResourcePage);
  }
  co_return out;
}

boost::asio::awaitable<McpAnswer> KbServer::read_resource(const Json& params) {
  const Json* uri = params.is_object() ? find_member(params, "uri") : nullptr;
  const std::string address = uri != nullptr && uri->is_string() ? uri->get<std::string>() : std::string();
  // Logs the kind and length of the address but not its text. It runs before the type check, so a
  // request without a usable uri is logged as well, with length 0.
  log::info(kKbMcpLog, "knowledge-base resource read resource={} uri_len={}",
            address == kNotebookResource ? "notebook" : "session", address.size());
  if (uri == nullptr || !uri->is_string()) {
    co_return std::unexpected(kb_protocol_error(net::mcp::kInvalidParams, "\"uri\" must be a string"));
  }
  // The address is copied into the job because the answer and the not-found message use it
  // afterwards.
  auto read = [knowledge = knowledge, address] { return read_kb_resource(knowledge, address); };
  auto done = co_await run_kb_job(job_permits_, std::move(read), "resource read");
  // Three layers are unwrapped in order: the job did not finish, the read failed, or the read
  // worked and found no such resource. Only the last is reported as not found.
  if (!done) co_return std::unexpected(kb_protocol_error(net::mcp::kInternalError, "read did not finish"));
  if (!*done) co_return std::unexpected(kb_protocol_error(net::mcp::kInternalError, done->error()));
  if (!**done) co_return std::unexpected(kb_protocol_error(net::mcp::kResourceNotFound, "no resource " + address));
  Json item = Json::object();
  item["uri"] = address;
  item["mimeType"] = kMarkdown;
  item["text"] = std::move(***done);
  Json contents = Json::array();
  contents.push_back(std::move(item));
  Json out = Json::object();
  out["contents"] = std::move(contents);
  co_return out;
}

boost::asio::awaitable<McpAnswer> KbServer::call_tool(const Json& params) {
  const Json* name = params.is_object() ? find_member(params, "name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    co_return std::unexpected(kb_protocol_error(net::mcp::kInvalidParams, "\"name\" must be a string"));
  }
  // Params that are not an object have already been refused above, since they leave `name` null,
  // so this lookup always has an object.
  const Json* given = find_member(params, "arguments");
  if (given != nullptr && !given->is_null() && !given->is_object()) {
    co_return std::unexpected(kb_protocol_error(net::mcp::kInvalidParams, "\"arguments\" must be an object"));
  }
  // Absent and null arguments both become an empty object, so the tool always receives an object.
  Json arguments = given != nullptr && given->is_object() ? *given : Json::object();
  std::string tool = name->get<std::string>();
  // The summary is built only when the line will be written. It must come before the job is made,
  // which moves the arguments away.
  if (log::enabled(kKbMcpLog, log::Level::info)) {
    log::info(kKbMcpLog, "knowledge-base tool call tool={} args={}", tool, kb_argument_summary(arguments));
  }
  auto run = [knowledge = knowledge, tool, arguments = std::move(arguments)] {
    return call_kb_tool(*knowledge, tool, arguments);
  };
  auto outcome = co_await run_kb_job(job_permits_, std::move(run), "tool call");
  if (!outcome) co_return std::unexpected(kb_protocol_error(net::mcp::kInternalError, "the tool did not finish"));
  switch (outcome->kind) {
    case KbToolOutcome::Kind::object:
      // Bytes that are not valid UTF-8 are replaced instead of making dump throw; this runs
      // outside run_kb_job, so nothing here would catch that exception.
      co_return tool_result(outcome->object.dump(-1, ' ', false, Json::error_handler_t::replace), false);
    case KbToolOutcome::Kind::text:
      co_return tool_result(std::move(outcome->text), false);
    case KbToolOutcome::Kind::error:
      break;
  }
  // Reached only for the error kind: the tool ran and reported a failure, which the client gets as
  // a result with its text, not as a protocol error.
  co_return tool_result(std::move(outcome->text), true);
}

}  // namespace corvanel::kb
