// The multipart/form-data reader on any request. The input is the Content-Type value, a line
// feed, then the body. The body is read twice, once whole and once in blocks of a size the
// input picks, so that delimiters fall across every cut: both reads must give the same parts
// and bodies, or the same error.
#include "fuzz/fuzz_check.h"
#include "net/http.h"
#include "net/multipart.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

using namespace corvanel;
namespace asio = boost::asio;

namespace {

class BlockBody : public net::BodySource {
 public:
  BlockBody(std::string bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
  asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> out) override {
    std::size_t n = std::min({out.size(), step_, bytes_.size() - offset_});
    std::copy_n(bytes_.data() + offset_, n, out.data());
    offset_ += n;
    co_return n;
  }
  std::optional<std::uint64_t> content_length() const override { return std::nullopt; }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t offset_ = 0;
};

struct ReadPart {
  std::optional<std::string> name, filename, content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool operator==(const ReadPart&) const = default;
};

struct Outcome {
  std::vector<ReadPart> parts;
  std::optional<std::pair<int, std::string>> error;
  bool operator==(const Outcome&) const = default;
};

asio::awaitable<Outcome> read_all(net::Request& req) {
  Outcome outcome;
  auto form = net::MultipartReader::open(req);
  if (!form) {
    outcome.error.emplace(form.error().status, form.error().message);
    co_return outcome;
  }
  for (;;) {
    auto part = co_await form->next_part();
    if (!part) {
      outcome.error.emplace(part.error().status, part.error().message);
      co_return outcome;
    }
    if (!*part) co_return outcome;
    ReadPart read{(*part)->name, (*part)->filename, (*part)->content_type, {}, {}};
    for (const auto& [key, value] : (*part)->headers) read.headers.emplace_back(key, value);
    for (;;) {
      auto block = co_await form->read_block();
      if (!block) {
        outcome.error.emplace(block.error().status, block.error().message);
        co_return outcome;
      }
      FUZZ_REQUIRE(block->size() <= 64 * 1024);
      if (block->empty()) break;
      read.body += *block;
    }
    outcome.parts.push_back(std::move(read));
  }
}

Outcome read_form(std::string_view content_type, std::string_view body, std::size_t step) {
  net::Headers headers;
  headers.add("Content-Type", std::string(content_type));
  auto req = net::Request::make("POST", "/upload", std::move(headers));
  req.set_body_source(std::make_shared<BlockBody>(std::string(body), step));
  asio::io_context io;
  auto done = asio::co_spawn(io, read_all(req), asio::use_future);
  io.run();
  return done.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  if (text.empty()) return 0;
  // The first byte picks the block size of the second read (1 to 64 bytes).
  std::size_t step = static_cast<unsigned char>(text[0]) % 64 + 1;
  text.remove_prefix(1);
  std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) return 0;
  std::string_view content_type = text.substr(0, line_end);
  std::string_view body = text.substr(line_end + 1);

  Outcome whole = read_form(content_type, body, body.size() + 1);
  Outcome blocks = read_form(content_type, body, step);
  FUZZ_REQUIRE(whole == blocks);
  std::size_t total = 0;
  for (const auto& part : whole.parts) total += part.body.size();
  FUZZ_REQUIRE(total <= body.size());
  return 0;
}
