// The OpenStax tools on the local fake hosts. Measured: a warm `openstax_read` of a 300 KB
// module with 400 formulas (everything cached: the conversion and the citation are the work;
// goal under 15 ms); a cold `openstax_books` of 300 bundle repositories whose every answer
// waits 50 ms (goal within 1.1 times the bound its 8 permits set: 300 / 8 rounds of a bundle
// file and a collection file, 2 x 38 x 50 ms = 3.8 s, plus the listing pages), and the same
// catalogue warm (goal under 5 ms).
#include "base/async/runtime.h"
#include "tools/citation/format.h"
#include "tools/http/tool_client.h"
#include "support/openstax_fake.h"
#include "timing.h"
#include "tools/openstax/books.h"
#include "tools/openstax/module.h"
#include "tools/openstax/reader.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using namespace corvanel;
using namespace corvanel::tools::openstax;
using testing::OpenStaxHost;

constexpr int kRepos = 300;

std::string large_module() {
  std::string body;
  int formulas = 0;
  while (body.size() < 300 * 1024) {
    body += "<para id=\"p" + std::to_string(formulas) + "\">The rate of change of the population <term>N</term> is";
    if (formulas < 400) {
      body += " <m:math><m:mrow><m:mfrac><m:mrow><m:mi>d</m:mi><m:mi>N</m:mi></m:mrow><m:mrow><m:mi>d</m:mi>"
              "<m:mi>t</m:mi></m:mrow></m:mfrac><m:mo>=</m:mo><m:mi>r</m:mi><m:msup><m:mi>N</m:mi><m:mn>2</m:mn>"
              "</m:msup></m:mrow></m:math>";
      ++formulas;
    }
    body += " which the model describes as growth without limits, over many generations of cells.</para>\n";
  }
  return "<document xmlns:m=\"http://www.w3.org/1998/Math/MathML\"><title>Population growth</title><content>" + body +
         "</content></document>";
}

OpenStaxBases bases_of(const testing::OpenStaxFake& fake) {
  const auto b = fake.bases();
  return {b.api_base, b.raw_base, b.site_base, std::nullopt};
}

}  // namespace

int main() {
  base::Runtime runtime(4);
  const auto http = tools::http::build_tool_client(runtime.executor(), {.user_agent = std::string(kOpenStaxUserAgent),
                                                                       .total_timeout = std::chrono::seconds(20)});

  {
    testing::OpenStaxFake fake;
    fake.answer(OpenStaxHost::raw, "/openstax/osbooks-bench/main/modules/m1/index.cnxml", {.body = large_module()});
    fake.answer(OpenStaxHost::raw, "/openstax/osbooks-bench/main/META-INF/books.xml",
                {.body = "<container><book slug=\"bench\"/></container>"});
    fake.answer(OpenStaxHost::raw, "/openstax/osbooks-bench/main/collections/bench.collection.xml",
                {.body = "<md:title>Bench</md:title><md:slug>bench</md:slug>"});
    fake.answer(OpenStaxHost::site, "/apps/cms/api/v2/pages/?type=books.Book&fields=title,authors,publish_date&limit=250",
                {.body = R"({"items":[]})"});
    auto reader = std::make_shared<OpenStaxReader>(bases_of(fake), std::nullopt, http);
    auto tool = new_openstax_read_tool(DefaultBook::built_in(), reader, corvanel::tools::citation::CitationStyle::apa);
    const Json arguments{{"book", "osbooks-bench"}, {"moduleId", "m1"}};
    const double warm = bench::seconds_per_call([&] { (void)runtime.block_on(tool->call(arguments, base::CancelSignal{})); });
    std::printf("openstax_read warm, 300 KB module with 400 formulas: %.2f ms (goal < 15 ms)\n", warm * 1e3);
  }

  {
    testing::OpenStaxFake fake;
    for (int page = 0; page * 100 < kRepos; ++page) {
      Json names = Json::array();
      for (int i = page * 100; i < std::min(kRepos, page * 100 + 100); ++i) names.push_back({{"name", "osbooks-r" + std::to_string(i)}});
      fake.answer(OpenStaxHost::api, "/orgs/openstax/repos?per_page=100&page=" + std::to_string(page + 1), {.body = names.dump()});
    }
    if (kRepos % 100 == 0)
      fake.answer(OpenStaxHost::api, "/orgs/openstax/repos?per_page=100&page=" + std::to_string(kRepos / 100 + 1), {.body = "[]"});
    const auto wait = std::chrono::milliseconds(50);
    for (int i = 0; i < kRepos; ++i) {
      const std::string repo = "osbooks-r" + std::to_string(i);
      fake.answer(OpenStaxHost::raw, "/openstax/" + repo + "/main/META-INF/books.xml",
                  {.body = "<container><book slug=\"b\"/></container>", .delay = wait});
      fake.answer(OpenStaxHost::raw, "/openstax/" + repo + "/main/collections/b.collection.xml",
                  {.body = "<md:title>Book " + std::to_string(i) + "</md:title>", .delay = wait});
    }
    auto reader = std::make_shared<OpenStaxReader>(bases_of(fake), std::nullopt, http);
    auto tool = new_openstax_books_tool(reader);
    const auto start = std::chrono::steady_clock::now();
    auto reply = runtime.block_on(tool->call(Json::object(), base::CancelSignal{}));
    const double cold = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bound = 2.0 * ((kRepos + 7) / 8) * 0.050;
    std::printf("openstax_books cold, %d bundle repositories at 50 ms per answer: %.2f s (%zu books; bound %.2f s, "
                "goal < %.2f s)\n",
                kRepos, cold, reply.details.value("count", std::size_t{0}), bound, bound * 1.1);
    const double warm = bench::seconds_per_call([&] { (void)runtime.block_on(tool->call(Json::object(), base::CancelSignal{})); });
    std::printf("openstax_books warm: %.2f ms (goal < 5 ms)\n", warm * 1e3);
  }
  return 0;
}
