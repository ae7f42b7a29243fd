// WHATWG URL parsing: net::WebUrl beside the whatwg-url npm package (15.1.0, the reference
// implementation) on the same 20,000 addresses in the same run: addresses per second and the
// ratio (goal: 10 times faster). The addresses mix what pages and models give: plain https
// links with paths and queries, relative references against a base, IP literals in number
// forms, IPv6, international names, percent-encoding.
#include "net/web_url.h"
#include "web_bench_support.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace corvanel;
using Clock = std::chrono::steady_clock;

std::vector<std::string> bench_addresses(std::size_t count) {
  std::mt19937 random(11);
  const std::vector<std::string> hosts = {"example.com", "www.ncbi.nlm.nih.gov", "en.wikipedia.org", "api.openalex.org",
                                          "B\xC3\xBC" "cher.example", "0x7f.1", "[2001:db8::1]", "192.168.0.10",
                                          "sub.domain.example.co.uk", "xn--bcher-kva.example"};
  const std::vector<std::string> segments = {"wiki", "Membrane_transport", "books", "NBK9847", "a b", "%7Euser", "..",
                                             ".", "caf\xC3\xA9", "index.html", "v1", "works"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string url = (i % 3 == 0 ? "http://" : "https://") + hosts[random() % hosts.size()];
    if (random() % 4 == 0) url += ":" + std::to_string(1000 + random() % 9000);
    for (int s = 0, n = 1 + static_cast<int>(random() % 5); s < n; ++s) url += "/" + segments[random() % segments.size()];
    if (random() % 2 == 0) url += "?q=cell+membrane&page=" + std::to_string(random() % 100);
    if (random() % 5 == 0) url += "#section-" + std::to_string(random() % 10);
    out.push_back(url);
  }
  return out;
}

double ours_per_second(const std::vector<std::string>& addresses, std::size_t& parsed) {
  double best = 1e9;
  auto base = net::WebUrl::parse("https://example.com/a/b/c");
  for (int round = 0; round < 5; ++round) {
    std::size_t ok = 0;
    auto start = Clock::now();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      // Every fourth address is also read as a reference against a base.
      if (net::WebUrl::parse(addresses[i])) ++ok;
      if (i % 4 == 0 && net::WebUrl::parse("../x/" + std::to_string(i), &*base)) ++ok;
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    parsed = ok;
  }
  return static_cast<double>(addresses.size() + addresses.size() / 4 + (addresses.size() % 4 != 0)) / best;
}

}  // namespace

int main() {
  const auto addresses = bench_addresses(20000);
  std::size_t parsed = 0;
  const double ours = ours_per_second(addresses, parsed);
  std::printf("net::WebUrl:  %zu parses ok, %.0f parses/s\n", parsed, ours);
  const auto dir = bench::web_bench_dir("web_url_bench");
  {
    std::ofstream list(dir / "urls.txt", std::ios::binary);
    for (const auto& url : addresses) list << url << '\n';
  }
  auto output = bench::run_web_bench_script("web_url_bench.mjs", "'" + (dir / "urls.txt").string() + "' 5");
  std::filesystem::remove_all(dir);
  double theirs = 0;
  unsigned long their_parsed = 0;
  if (!output || std::sscanf(output->c_str(), "{\"perSecond\":%lf,\"parsed\":%lu}", &theirs, &their_parsed) != 2) {
    std::printf("whatwg-url:   not run (node or the npm peers missing)\n");
    return 0;
  }
  std::printf("whatwg-url:   %lu parses ok, %.0f parses/s\n", their_parsed, theirs);
  std::printf("ratio:        %.1fx (goal 10x)\n", ours / theirs);
  return 0;
}
