// OpenStax book ids as a model or a stored subject gives them: parsing never fails, and an
// accepted id can only name a repository of the organisation and a book slug, so that a path
// built from it stays one repository's path ("..", "?", "#", "%" and "/" never get in).
#include "fuzz/fuzz_check.h"
#include "tools/openstax/book_id.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto id = tools::openstax::parse_book_id(text);
  if (!id) return 0;
  FUZZ_REQUIRE(tools::openstax::is_book_repository_name(id->repo));
  FUZZ_REQUIRE(id->repo.starts_with("osbooks-") && id->repo.size() > 8);
  FUZZ_REQUIRE(id->repo.find_first_of("/?#%\\ ") == std::string::npos);
  if (id->slug) {
    FUZZ_REQUIRE(tools::openstax::is_book_slug(*id->slug));
    FUZZ_REQUIRE(id->slug->find_first_of("/?#%.\\ ") == std::string::npos);
    FUZZ_REQUIRE(id->repo + "/" + *id->slug == text);
  } else {
    FUZZ_REQUIRE(id->repo == text);
  }
  return 0;
}
