#include "net/multipart.h"
#include "net/router.h"
#include "server_test_support.h"

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace corvanel::net::testing {
namespace {

// A body that arrives in blocks of a fixed size, to cut delimiters at every position.
class TrickleBody : public BodySource {
 public:
  TrickleBody(std::string bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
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
  MultipartPart part;
  std::string body;
};

// Reads every part of the request whole; the error text when reading fails.
asio::awaitable<std::expected<std::vector<ReadPart>, MultipartError>> read_all(Request& req) {
  auto form = MultipartReader::open(req);
  if (!form) co_return std::unexpected(form.error());
  std::vector<ReadPart> parts;
  for (;;) {
    auto part = co_await form->next_part();
    if (!part) co_return std::unexpected(part.error());
    if (!*part) co_return parts;
    ReadPart read{std::move(**part), {}};
    for (;;) {
      auto block = co_await form->read_block();
      if (!block) co_return std::unexpected(block.error());
      if (block->empty()) break;
      read.body += *block;
    }
    parts.push_back(std::move(read));
  }
}

Request form_request(std::string content_type, std::string body, std::size_t step) {
  Headers headers;
  headers.add("Content-Type", std::move(content_type));
  auto req = Request::make("POST", "/upload", std::move(headers));
  req.set_body_source(std::make_shared<TrickleBody>(std::move(body), step));
  return req;
}

const std::string kForm =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "hello\r\n"
    "--XyZ\r\n"
    "content-disposition: form-data; name=\"file\"; filename=\"dir/a \\\"b\\\".txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line1\r\n--Xy\r\n--XyX\r\n"
    "--XyZ  \r\n"
    "\r\n"
    "no headers\r\n"
    "--XyZ--\r\n"
    "epilogue";

TEST(Multipart, ReadsPartsWhateverTheBlockBoundaries) {
  base::Runtime rt(1);
  for (std::size_t step : {1u, 2u, 7u, 13u, 65536u}) {
    SCOPED_TRACE(step);
    auto req = form_request("multipart/form-data; boundary=\"XyZ\"", kForm, step);
    auto parts = rt.block_on(read_all(req));
    ASSERT_TRUE(parts) << parts.error().message;
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].part.name, "title");
    EXPECT_EQ((*parts)[0].part.filename, std::nullopt);
    EXPECT_EQ((*parts)[0].body, "hello");
    EXPECT_EQ((*parts)[1].part.name, "file");
    EXPECT_EQ((*parts)[1].part.filename, "dir/a \"b\".txt");
    EXPECT_EQ((*parts)[1].part.content_type, "text/plain");
    EXPECT_EQ((*parts)[1].body, "line1\r\n--Xy\r\n--XyX");
    EXPECT_EQ((*parts)[2].part.name, std::nullopt);
    EXPECT_EQ((*parts)[2].body, "no headers");
  }
}

TEST(Multipart, RefusesWhatIsNotAWellFormedForm) {
  base::Runtime rt(1);
  const std::string invalid_boundary = "Invalid `boundary` for `multipart/form-data` request";
  for (const char* type : {"application/json", "multipart/form-data", "multipart/form-data; boundary=",
                           "multipart/mixed; boundary=x"}) {
    auto req = form_request(type, kForm, 100);
    auto form = MultipartReader::open(req);
    ASSERT_FALSE(form) << type;
    EXPECT_EQ(form.error().status, 400);
    EXPECT_EQ(form.error().message, invalid_boundary);
  }
  struct Case {
    std::string body;
  } broken[] = {
      {""},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno closing boundary"},
      {"--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--"},
      {"--XyZ junk\r\n\r\nx\r\n--XyZ--"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.body);
    auto req = form_request("multipart/form-data; boundary=XyZ", c.body, 5);
    auto parts = rt.block_on(read_all(req));
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().status, 400);
  }
}

TEST(Multipart, RefusalsDoNotDependOnHowTheBodyArrives) {
  base::Runtime rt(1);
  const std::string big_head = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\nX-Pad: " + std::string(20000, 'p') +
                               "\r\n\r\nbody\r\n--b--\r\n";
  const std::string junk = "--b  junk" + std::string(20000, ' ') + "\r\n\r\nbody\r\n--b--\r\n";
  const std::string fits = "--b\r\nX-Pad: " + std::string(16000, 'p') + "\r\n\r\nbody\r\n--b--\r\n";
  for (std::size_t step : {7u, 1000u, 65536u}) {
    SCOPED_TRACE(step);
    auto req = form_request("multipart/form-data; boundary=b", big_head, step);
    auto parts = rt.block_on(read_all(req));
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().message, "the header of a multipart part is too large");
    auto junk_req = form_request("multipart/form-data; boundary=b", junk, step);
    auto junk_parts = rt.block_on(read_all(junk_req));
    ASSERT_FALSE(junk_parts);
    EXPECT_EQ(junk_parts.error().message, "unexpected bytes after a multipart boundary");
    auto fits_req = form_request("multipart/form-data; boundary=b", fits, step);
    auto fits_parts = rt.block_on(read_all(fits_req));
    ASSERT_TRUE(fits_parts) << fits_parts.error().message;
    ASSERT_EQ(fits_parts->size(), 1u);
    EXPECT_EQ((*fits_parts)[0].body, "body");
  }
}

TEST(Multipart, ABodyOverTheLimitFailsWith413) {
  base::Runtime rt(1);
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + std::string(5000, 'x') + "\r\n--b--\r\n";
  auto req = form_request("multipart/form-data; boundary=b", body, 1000);
  req.set_body_limit(4096);
  auto parts = rt.block_on(read_all(req));
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().status, 413);
}

TEST(Multipart, StreamsALargeUploadInBoundedBlocks) {
  constexpr std::size_t kSize = 24 * 1024 * 1024 + 5;
  Router router;
  router.route("/upload").post([](Request& req) -> asio::awaitable<Response> {
    auto form = MultipartReader::open(req);
    if (!form) co_return form.error().response();
    std::string summary;
    for (;;) {
      auto part = co_await form->next_part();
      if (!part) co_return part.error().response();
      if (!*part) break;
      std::size_t size = 0, largest = 0;
      std::uint64_t sum = 0;
      for (;;) {
        auto block = co_await form->read_block();
        if (!block) co_return block.error().response();
        if (block->empty()) break;
        largest = std::max(largest, block->size());
        size += block->size();
        for (unsigned char c : *block) sum = sum * 31 + c;
      }
      summary += (*part)->name.value_or("?") + ":" + std::to_string(size) + ":" + std::to_string(sum) + ":" +
                 std::to_string(largest <= 64 * 1024) + ";";
    }
    co_return Response::text(200, summary);
  }).body_limit(2'147'483'647);
  TestServer server(std::move(router).build());

  std::string file(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) file[i] = static_cast<char>((i * 7919) % 251);
  std::uint64_t sum = 0;
  for (unsigned char c : file) sum = sum * 31 + c;
  std::string body = "--bnd\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
                     "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     file + "\r\n--bnd--\r\n";

  auto res = server.run([&]() -> asio::awaitable<HttpResponse> {
    auto client = co_await Client::connect(server.endpoint);
    auto req = make_request(http::verb::post, "/upload", std::move(body));
    req.set(http::field::content_type, "multipart/form-data; boundary=bnd");
    co_return co_await client.send(std::move(req));
  }());
  EXPECT_EQ(res.result_int(), 200);
  std::uint64_t note_sum = ('h' * 31) + 'i';
  EXPECT_EQ(res.body(), "note:2:" + std::to_string(note_sum) + ":1;file:" + std::to_string(kSize) + ":" +
                            std::to_string(sum) + ":1;");
}

}  // namespace
}  // namespace corvanel::net::testing
