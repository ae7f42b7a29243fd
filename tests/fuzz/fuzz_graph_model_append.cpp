// The kept map model grown by appended lines, on any bytes: the input is four texts (the node
// and chain logs as first read, then what is appended to each), and the model read again after
// the appends must be the one a fresh read of the whole files builds. This is the path that
// parses only the appended lines (a torn last line, a chain naming a node still to come and
// every malformed line included).
#include "fuzz/fuzz_check.h"
#include "store/graph/model.h"
#include "store/graph/store.h"
#include "support/graph_model_summary.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace corvanel;
namespace fs = std::filesystem;
namespace graph = corvanel::store::graph;

namespace {

// One folder for the process, made on first use and removed at exit, so that replay runs in
// the test suite leave nothing behind in the temp folder.
class ProcessDataDir {
 public:
  ProcessDataDir() : path_(fs::temp_directory_path() / ("corvanel-fuzz-graph-" + std::to_string(::getpid()))) {
    fs::create_directories(path_ / "graph");
  }
  ~ProcessDataDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ProcessDataDir(const ProcessDataDir&) = delete;
  ProcessDataDir& operator=(const ProcessDataDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& data_dir() {
  static const ProcessDataDir dir;
  return dir.path();
}

void write_text(const fs::path& path, std::string_view text, std::ios::openmode mode) {
  std::ofstream out(path, std::ios::binary | mode);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string summary_of(const std::expected<std::shared_ptr<const graph::GraphModel>, store::StoreError>& model) {
  return model ? testing::model_summary(**model) : "refused: " + model.error().reason();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::split_input(fuzz::as_text(data, size), "\n--\n");
  auto piece = [&](std::size_t i) { return i < pieces.size() ? pieces[i] : std::string_view(); };
  const fs::path nodes = data_dir() / "graph" / "nodes.jsonl";
  const fs::path chains = data_dir() / "graph" / "chains.jsonl";
  write_text(nodes, piece(0), std::ios::trunc);
  write_text(chains, piece(1), std::ios::trunc);
  for (const auto use : {graph::GraphModelUse::whole, graph::GraphModelUse::propositions}) {
    graph::GraphStore store(data_dir());
    (void)graph::read_kept_graph_model(store, use);
    write_text(nodes, piece(2), std::ios::app);
    write_text(chains, piece(3), std::ios::app);
    const std::string grown = summary_of(graph::read_kept_graph_model(store, use));
    auto fresh = graph::read_graph_model(store, use);
    const std::string expected = fresh ? testing::model_summary(*fresh) : "refused: " + fresh.error().reason();
    FUZZ_REQUIRE(grown == expected);
    write_text(nodes, piece(0), std::ios::trunc);
    write_text(chains, piece(1), std::ios::trunc);
  }
  return 0;
}
