// The shipped server programs take no test seam from their environment. The variables that
// point the test build's book catalogue at local hosts (CORVANEL_TEST_OPENSTAX_BASES, and the
// CORVANEL_TEST_HOOKS switch an earlier build read) change nothing in corvanel_serve or in
// `corvanel --serve`: their catalogue still goes to OpenStax's own hosts. Nor does any program
// take a folder to load code from (CORVANEL_IMAGE_MODULE_DIR named one for the image module).
#include "e2e/http.h"
#include "e2e/process.h"
#include "support/openstax_fake.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

namespace corvanel::e2e {
namespace {

using testing::OpenStaxHost;

std::size_t requests_heard(const testing::OpenStaxFake& books) {
  std::size_t heard = 0;
  for (auto host : {OpenStaxHost::api, OpenStaxHost::raw, OpenStaxHost::site, OpenStaxHost::mirror}) {
    heard += books.requests(host).size();
  }
  return heard;
}

Child::Env seam_variables(const testing::OpenStaxFake& books) {
  const auto bases = books.bases();
  return {{"CORVANEL_TEST_HOOKS", "1"},
          {"CORVANEL_TEST_OPENSTAX_BASES",
           bases.api_base + " " + bases.raw_base + " " + bases.site_base + " " + bases.mirror_base},
          {"GITHUB_TOKEN", std::nullopt}};
}

// Whether the file holds `text`, read a block at a time (the programs are large).
bool file_holds(const std::filesystem::path& file, std::string_view text) {
  std::ifstream in(file, std::ios::binary);
  std::string block(std::size_t{1} << 20, '\0');
  std::size_t kept = 0;  // the last block's end, for a match across two blocks
  while (in) {
    in.read(block.data() + kept, static_cast<std::streamsize>(block.size() - kept));
    const std::size_t filled = kept + static_cast<std::size_t>(in.gcount());
    if (::memmem(block.data(), filled, text.data(), text.size()) != nullptr) return true;
    kept = std::min(filled, text.size() - 1);
    std::memmove(block.data(), block.data() + filled - kept, kept);
  }
  return false;
}

// A program cannot read a variable whose name it does not hold; the test build, which reads
// one, shows that the name would be seen.
TEST(ShippedServer, NamesNoTestVariable) {
  for (const std::string name : {"corvanel_serve", "corvanel", CORVANEL_SERVE_TEST_PROGRAM}) {
    const bool shipped = name != CORVANEL_SERVE_TEST_PROGRAM;
    const auto file = program(name);
    ASSERT_GT(std::filesystem::file_size(file), 1'000'000u) << name;
    EXPECT_EQ(file_holds(file, "CORVANEL_TEST_OPENSTAX_BASES"), !shipped) << name;
    EXPECT_FALSE(file_holds(file, "CORVANEL_TEST_HOOKS")) << name;
    EXPECT_FALSE(file_holds(file, "CORVANEL_IMAGE_MODULE_DIR")) << name;
  }
}

// The book list behind GET /api/subjects, fetched by a fresh server with the seam's variables
// set: the shipped program asks OpenStax's own hosts (unreachable in the loopback-only
// namespace, so "books" is empty and says why), and the fake hears nothing; the test build,
// given the same variables, asks the fake.
TEST(ShippedServer, IgnoresTheBookCatalogueSeam) {
  if (std::getenv("CORVANEL_LOOPBACK_NAMESPACE") == nullptr) {
    GTEST_SKIP() << "runs only in a loopback-only network namespace (ctest -R e2e_shipped_server): the shipped "
                    "server's catalogue goes to OpenStax's own hosts";
  }
  struct Case {
    std::string program;
    bool heard;
  };
  const Case cases[] = {{"corvanel_serve", false}, {"corvanel", false}, {CORVANEL_SERVE_TEST_PROGRAM, true}};
  for (const Case& c : cases) {
    testing::OpenStaxFake books;
    testing::TempDir dir;
    const auto data = dir.path() / "data";
    const std::string token = pair_device(data, "tester");
    std::vector<std::string> serve;
    if (c.program == "corvanel") serve.push_back("--serve");
    Server server(data, c.program, serve, seam_variables(books));
    ASSERT_TRUE(server.ready()) << c.program << ": " << server.child().stderr_text();
    auto subjects = http_request(server.port(), device_request("GET", "/api/subjects", token), std::chrono::seconds(60));
    ASSERT_TRUE(subjects.has_value()) << c.program;
    ASSERT_EQ(subjects->status, 200) << c.program << ": " << subjects->body;
    const auto answer = nlohmann::ordered_json::parse(subjects->body);
    EXPECT_EQ(answer["books"], nlohmann::ordered_json::array()) << c.program;
    EXPECT_TRUE(answer.contains("booksError")) << c.program << ": " << subjects->body;
    EXPECT_EQ(requests_heard(books) > 0, c.heard) << c.program;
  }
}

}  // namespace
}  // namespace corvanel::e2e
