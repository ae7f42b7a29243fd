#pragma once
// A fake of the four scholarly indexes on one local server: each index under its own path
// prefix (its base address), answering recorded answers from tests/fixtures/scholar/ keyed by
// the request target (path and query exactly as sent), 404 for any other target. The recorded
// routes are listed in tests/fixtures/scholar/routes.json; a test may add or replace a route.
//
//   ScholarFake fake;
//   auto url = openalex_search_url(fake.openalex_base(), query);
//   ... send it; fake.requests() holds what the server read.
#include "support/fake_http_server.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::testing {

std::filesystem::path scholar_fixture_dir();
// The bytes of one recorded answer; empty when missing.
std::string scholar_fixture(std::string_view name);

struct ScholarRoute {
  int status = 200;
  std::string body;
  FakeHeaders headers;
};

class ScholarFake {
 public:
  ScholarFake();

  std::string openalex_base() const { return server_.url("/openalex"); }
  std::string semantic_scholar_base() const { return server_.url("/s2"); }
  std::string crossref_base() const { return server_.url("/crossref"); }
  std::string pubmed_base() const { return server_.url("/eutils"); }

  // Adds or replaces the answer to one target ("/openalex/works?...").
  void route(std::string target, ScholarRoute answer);
  std::vector<FakeRequest> requests() const { return server_.requests(); }
  std::vector<std::string> targets() const;

 private:
  struct Routes {
    std::mutex mutex;
    std::map<std::string, ScholarRoute, std::less<>> by_target;
  };
  std::shared_ptr<Routes> routes_;
  FakeHttpServer server_;
};

}  // namespace corvanel::testing
