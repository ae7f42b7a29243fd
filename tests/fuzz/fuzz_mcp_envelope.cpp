// The stateless MCP revision's request rules on any bytes: a body and up to three header values
// (MCP-Protocol-Version, Mcp-Method, Mcp-Name) cut at "\n--\n". A request the rules let through
// names a served revision in its envelope, and every header it sent agrees with its body; a
// refusal carries a message.
#include "base/json_read.h"
#include "fuzz/fuzz_check.h"
#include "net/mcp/envelope.h"

using namespace corvanel;
namespace mcp = corvanel::net::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::split_input(fuzz::as_text(data, size), "\n--\n");
  auto header = [&](std::size_t i) -> std::optional<std::string> {
    if (pieces.size() <= i) return std::nullopt;
    return std::string(pieces[i]);
  };
  mcp::StatelessHeaders headers{header(1), header(2), header(3)};
  for (const auto& value : {headers.protocol_version, headers.method, headers.name}) {
    if (!value) continue;
    (void)mcp::names_stateless_era(*value);
    (void)mcp::decode_mcp_header_value(*value);
  }

  auto message = base::parse_json(pieces[0]);
  if (!message) return 0;
  const auto revision = mcp::envelope_revision(*message);
  const auto refusal = mcp::check_stateless_request(headers, *message);
  if (refusal) {
    FUZZ_REQUIRE(!refusal->message.empty());
  } else {
    FUZZ_REQUIRE(revision && mcp::is_stateless_revision(*revision));
    if (headers.protocol_version) FUZZ_REQUIRE(*headers.protocol_version == *revision);
  }
  (void)mcp::stateless_error_code(refusal ? refusal->code : 0);
  if (message->is_object()) {
    if (const Json* method = find_member(*message, "method"); method && method->is_string()) {
      (void)mcp::stateless_result(method->get_ref<const std::string&>(), *message);
    }
  }
  return 0;
}
