// web_fetch_pdf: a PDF from a public address, through the URL guard, into the job's folder.
#include "tools/pdf/web_fetch_pdf.h"

#include "tools/tool_schema.h"

#include <fmt/core.h>

#include <charconv>

namespace corvanel::tools::pdf {

namespace {

namespace asio = boost::asio;

// Applied twice in call: to the declared Content-Length before the body is read, then as the limit
// of the read itself, because the header may be absent or wrong.
constexpr std::size_t kPdfDownloadMaxBytes = 26'214'400;  // 25 MiB
constexpr std::chrono::seconds kPdfFetchTimeout{60};
// Leaves 15 seconds beyond the limit handed to guarded_fetch, so a fetch that runs out of time can
// still be answered with its own error before the limit on the whole call strikes.
constexpr std::chrono::seconds kWebFetchPdfToolTimeout{75};

// The first Content-Type in ASCII lower case; empty when absent or not plain visible ASCII.
std::string pdf_content_type(const net::ClientHeaders& headers) {
  auto value = headers.get("Content-Type");
  if (!value) return {};
  std::string lowered;
  for (char c : *value) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned they fail the second. One such byte discards the whole value, and call then
    // has only the path to go by.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
    lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return lowered;
}

// The declared Content-Length when it is a number.
std::optional<std::uint64_t> pdf_declared_length(const net::ClientHeaders& headers) {
  auto value = headers.get("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  // A partly numeric value counts as no length: "12, 12" stops at the comma, and a number too
  // large for 64 bits sets error. The result merely skips the early size check; the capped read
  // still applies.
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

class WebFetchPdfTool final : public AgentTool {
 public:
  WebFetchPdfTool(PdfToolContextPtr context, web::GuardHooks hooks)
      : context_(std::move(context)), hooks_(std::move(hooks)) {}
  std::string name() const override { return "web_fetch_pdf"; }
  std::string description() const override {
    return "Download a PDF from the web into this job's workspace and triage it: you get the local path, page count, "
           "size class, and which pages look math- or image-heavy. Then use pdf_info, pdf_extract and pdf_search on "
           "the returned path.";
  }
  Json input_schema() const override { return web_fetch_pdf_input_schema(); }
  std::chrono::milliseconds timeout() const override { return kWebFetchPdfToolTimeout; }

  asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal) const override {
    // Stays empty when the arguments are not an object or "url" is not a string, so malformed
    // calls take the same path as an unparsable address.
    std::string given;
    if (arguments.is_object()) {
      if (auto it = arguments.find("url"); it != arguments.end() && it->is_string()) given = it->get<std::string>();
    }
    auto url = net::WebUrl::parse(given);
    if (!url) co_return error_reply("invalid URL: " + web::quoted_url(given));
    if (url->scheme() != "http" && url->scheme() != "https") {
      co_return error_reply(fmt::format("unsupported URL scheme {} in {} \u2014 only http and https work",
                                        web::quoted_url(url->scheme()), web::quoted_url(given)));
    }
    // Locals, not temporaries inside the co_await (base/async/runtime.h).
    web::FetchPolicy policy;
    policy.allow_loopback = context_->allow_loopback;
    net::ClientHeaders headers;
    headers.add("Accept", "application/pdf,*/*;q=0.8");
    // A copy per call: the tool is shared and call is const, so only the copy may be moved into
    // the fetch.
    web::GuardHooks hooks = hooks_;
    std::string user_agent = "corvanel-research-tools";
    auto response = co_await web::guarded_fetch(*url, kPdfFetchTimeout, policy, std::move(user_agent),
                                                std::move(headers), std::move(hooks));
    if (!response) co_return error_reply(std::move(response.error()));
    if (response->status < 200 || response->status > 299) {
      co_return error_reply(fmt::format("download failed for {}: HTTP {}", given, response->status));
    }

    // The address that answered, which can differ from the one asked for; the file name and the
    // recorded source come from it, while error texts quote what the model gave.
    auto final_url = net::WebUrl::parse(response->url.text());
    const std::string source = final_url ? final_url->href() : response->url.text();
    // Only a view, so final_url has to stay in scope until segment has been copied from it.
    const std::string_view path = final_url ? final_url->pathname() : std::string_view();
    const std::string type = pdf_content_type(response->headers);
    // Either sign is enough: "application/pdf; charset=binary" passes under any path, and
    // "application/octet-stream" passes for /files/a.pdf. The type is already in lower case; the
    // path is compared as it stands.
    if (type.find("application/pdf") == std::string::npos && !path.ends_with(".pdf")) {
      co_return error_reply(fmt::format("not a PDF (content-type {})", type));
    }
    // Refuses before any of the body is read here. Exactly 26'214'400 bytes still passes, and a
    // missing length is no reason to refuse.
    if (auto declared = pdf_declared_length(response->headers); declared && *declared > kPdfDownloadMaxBytes) {
      co_return error_reply(
          fmt::format("PDF too large: the declared size exceeds the 25 MB cap ({})", given));
    }
    auto body = co_await web::read_body_capped(*response, kPdfDownloadMaxBytes);
    if (!body) {
      if (std::holds_alternative<web::BodyTooLarge>(body.error())) {
        co_return error_reply(fmt::format("PDF too large: the downloaded body exceeds the 25 MB cap ({})", given));
      }
      co_return error_reply(
          fmt::format("download failed for {}: {}", given, std::get<web::BodyReadFailed>(body.error()).error));
    }
    if (body->empty()) co_return error_reply(fmt::format("the download from {} was empty", given));
    const std::size_t slash = path.rfind('/');
    // "/papers/a.pdf" gives "a.pdf"; a path ending in a slash, or a final address that did not
    // parse, gives an empty segment.
    std::string segment(slash == std::string_view::npos ? path : path.substr(slash + 1));
    co_return co_await save_and_triage_pdf(context_, std::move(*body), source, std::move(segment));
  }

 private:
  PdfToolContextPtr context_;
  web::GuardHooks hooks_;
};

}  // namespace

ToolHandle new_web_fetch_pdf_tool(PdfToolContextPtr context, web::GuardHooks hooks) {
  return std::make_shared<const WebFetchPdfTool>(std::move(context), std::move(hooks));
}

ToolHandle new_web_fetch_pdf_tool(PdfToolContextPtr context) { return new_web_fetch_pdf_tool(std::move(context), {}); }

Json web_fetch_pdf_input_schema() {
  return tool_schema_object({{"url", Json{{"type", "string"}, {"description", "The http(s) URL of the PDF."}}, true}});
}

}  // namespace corvanel::tools::pdf
