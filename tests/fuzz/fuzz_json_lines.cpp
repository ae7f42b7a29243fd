// The graph's JSON-lines logs on any bytes, line by line as the log reader takes them. Every
// line record that reads must write a line that reads back to the same line, and a written line
// is one line.
#include "fuzz/fuzz_check.h"
#include "store/graph/lines.h"
#include "store/graph/log_file.h"
#include "store/jsonio.h"

using namespace corvanel;
namespace graph = corvanel::store::graph;

namespace {

template <class T>
void check_line(std::string_view line) {
  auto record = base::read_json<T>(line);
  if (!record) return;
  std::string written = base::encode_json_compact(*record);
  FUZZ_REQUIRE(written.find('\n') == std::string::npos);
  FUZZ_REQUIRE(store::detail::content_lines(written + "\n").size() == 1);
  auto back = base::read_json<T>(written);
  FUZZ_REQUIRE(back.has_value());
  FUZZ_REQUIRE(base::encode_json_compact(*back) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  std::vector<std::string_view> lines = store::detail::content_lines(text);
  for (std::string_view line : lines) {
    FUZZ_REQUIRE(line.find('\n') == std::string_view::npos);
    FUZZ_REQUIRE(line.data() >= text.data() && line.data() + line.size() <= text.data() + text.size());
    if (graph::detail::is_blank_line(line)) continue;
    check_line<graph::NodeLine>(line);
    check_line<graph::ChainLine>(line);
    check_line<graph::CheckpointRow>(line);
    check_line<graph::CoverageRow>(line);
    check_line<graph::FormatStamp>(line);
  }
  return 0;
}
