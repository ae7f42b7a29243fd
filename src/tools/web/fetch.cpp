/*
 * Fetches one page and answers with its text, choosing the treatment first by the declared content
 * type and then by what the body yields. A call parses the URL, leaves the request and its
 * redirects to guarded_fetch, and turns away PDFs, media and pages declared too large before the
 * body is read. HTML goes through page_markdown, and a result that is too short falls back to
 * remote_reader if that is enabled. Failures of the fetch or of the reader come back as error
 * replies, and page text passes truncate_page_text on its way out.
 */
#include "tools/web/fetch.h"

#include "tools/http/text_body.h"
#include "tools/tool_schema.h"
#include "tools/web/readable.h"

#include <fmt/core.h>

#include <charconv>
#include <utility>

namespace corvanel::tools::web {

namespace asio = boost::asio;

namespace {

// One byte outside tab and 0x20 to 0x7e makes a header value unreadable; call then goes on as if
// no type had been declared.
bool wf_visible_ascii(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7e))) return false;
  }
  return true;
}

// Changes only A to Z, so the result does not depend on the locale and UTF-8 bytes stay as they
// are.
std::string wf_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool wf_trimmed_empty(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::string wf_trim(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(start, end - start + 1));
}

// Invalid UTF-8 read as U+FFFD: the body decoded by the charset its Content-Type names.
std::string wf_decode(std::string_view bytes, std::string_view content_type) {
  return http::decode_text_body(bytes, content_type);
}

class WebFetchTool final : public AgentTool {
 public:
  WebFetchTool(SubagentWebClient web, WebFetchOptions options) : web_(std::move(web)), options_(std::move(options)) {
    // Either source can open loopback, the client or the options. The flag is read from web_,
    // because the parameter web has already been moved from.
    options_.policy.allow_loopback = options_.policy.allow_loopback || web_.allow_loopback;
  }
  std::string name() const override { return "web_fetch"; }
  std::string description() const override {
    return "Fetch a web page and return its readable content as markdown. The first line reports the final URL "
           "after redirects and the HTTP status \xE2\x80\x94 check it before trusting the body. Non-HTML text passes "
           "through; PDFs are not fetched here (you'll be pointed at web_fetch_pdf).";
  }
  Json input_schema() const override {
    return tool_schema_object({{"url", Json{{"type", "string"}, {"description", "The http(s) URL to fetch."}}, true}});
  }
  std::chrono::milliseconds timeout() const override { return std::chrono::seconds(40); }
  asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal) const override;

 private:
  asio::awaitable<ToolReply> remote_reader(const std::string& final_url, int status) const;

  SubagentWebClient web_;
  WebFetchOptions options_;
};

asio::awaitable<ToolReply> WebFetchTool::call(Json arguments, base::CancelSignal) const {
  std::string text;
  // A missing or non-string url leaves text empty for the URL parser to judge, so bad arguments
  // get an error reply like a bad address does.
  if (arguments.is_object() && arguments.contains("url") && arguments["url"].is_string()) {
    text = arguments["url"].get<std::string>();
  }
  auto url = net::WebUrl::parse(text);
  if (!url) co_return error_reply("invalid URL: " + quoted_url(text));
  // guarded_fetch checks the scheme too, but words its refusal for a redirect target; the address
  // the caller gave needs its own message here.
  if (url->scheme() != "http" && url->scheme() != "https") {
    co_return error_reply(fmt::format("unsupported URL scheme {} in {} \xE2\x80\x94 only http and https work",
                                      quoted_url(url->scheme()), quoted_url(text)));
  }
  net::ClientHeaders headers{{"Accept", std::string(kWebFetchAccept)}};
  auto response = co_await guarded_fetch(std::move(*url), kSubagentRequestTimeout, options_.policy,
                                         std::string(kSubagentUserAgent), std::move(headers), options_.guard);
  if (!response) co_return error_reply(std::move(response.error()));

  // The address after redirects, not the one asked for. The replies below name it, and it is what
  // the remote reader is sent.
  const std::string final_url = response->url.text();
  const int status = response->status;
  auto declared_type = response->headers.get("Content-Type");
  const std::string content_type =
      declared_type && wf_visible_ascii(*declared_type) ? wf_lower(*declared_type) : std::string();

  // A substring test, since the header may carry parameters after the type. This is an ordinary
  // reply and not an error, as it tells the model which tool to call next.
  if (content_type.find("application/pdf") != std::string::npos) {
    co_return text_reply(final_url + " serves a PDF. Call web_fetch_pdf with this URL to download and read it.",
                         Json{{"url", final_url}, {"pdf", true}});
  }
  if (content_type.starts_with("image/") || content_type.starts_with("audio/") || content_type.starts_with("video/") ||
      content_type.find("application/zip") != std::string::npos ||
      content_type.find("application/octet-stream") != std::string::npos) {
    co_return error_reply("unsupported content type " + content_type + " at " + final_url);
  }
  const std::string too_large = final_url + " is larger than the 5 MB page cap";
  if (auto length = response->headers.get("Content-Length")) {
    std::uint64_t declared = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    // A number too big for 64 bits counts as over the cap. A declared 5242880 goes on and 5242881
    // is refused without reading the body. A value that does not start with a number is ignored
    // here and left to the capped read.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > kWebPageCap)) {
      co_return error_reply(too_large);
    }
  }
  // The cap is applied again while reading, because Content-Length may be absent or smaller than
  // what arrives.
  auto bytes = co_await read_body_capped(*response, kWebPageCap);
  if (!bytes) {
    if (std::holds_alternative<BodyTooLarge>(bytes.error())) co_return error_reply(too_large);
    co_return error_reply("could not read " + final_url + ": " + std::get<BodyReadFailed>(bytes.error()).error);
  }
  // Decoded by the charset the page declares, as every text body is (not always UTF-8).
  const std::string body = wf_decode(*bytes, declared_type && wf_visible_ascii(*declared_type) ? *declared_type : "");
  const std::string source = "Source: " + final_url + " (HTTP " + std::to_string(status) + ")";

  // Also matches application/xhtml+xml, which contains "html". Plain XML does not match and passes
  // through as text.
  bool html = content_type.find("html") != std::string::npos;
  // Only an undeclared or unreadable type is judged by the body: a first visible character of '<'
  // means HTML, while JSON starting with '{' stays text.
  if (content_type.empty()) {
    std::size_t first = body.find_first_not_of(" \t\n\r\f\v");
    html = first != std::string::npos && body[first] == '<';
  }
  if (!html) {
    co_return text_reply(source + "\n\n" + truncate_page_text(body),
                         Json{{"url", final_url}, {"status", status}, {"contentType", content_type}});
  }
  auto markdown = page_markdown(body, final_url);
  if (markdown) {
    std::string trimmed = wf_trim(*markdown);
    std::size_t characters = 0;
    // Counts characters by skipping UTF-8 continuation bytes, which look like 10xxxxxx. A page of
    // 300 bytes made of three-byte characters counts as 100 and so misses the minimum of 200.
    for (unsigned char c : trimmed) characters += (c & 0xc0) != 0x80;
    if (characters >= kWebMinReadableLength) {
      co_return text_reply(source + "\n\n" + truncate_page_text(trimmed),
                           Json{{"url", final_url}, {"status", status}, {"extracted", true}});
    }
  }
  // Asked on each call that gets this far, and before remote_reader runs, so the page's URL does
  // not go to the reader while the setting is off.
  if (!co_await web_.remote_reader->enabled()) {
    co_return error_reply("could not extract readable content from " + final_url +
                          " \xE2\x80\x94 the page may be JavaScript-rendered. The remote reader fallback is off "
                          "(agent.remoteReader); turning it on would let web_fetch send this URL to a remote reader "
                          "service.");
  }
  co_return co_await remote_reader(final_url, status);
}

// Takes final_url by reference, which holds because call awaits this at once and keeps the string
// alive until it ends.
asio::awaitable<ToolReply> WebFetchTool::remote_reader(const std::string& final_url, int status) const {
  // The failing branches below fill reason, so a send error, a bad status, an unreadable body and
  // a blank one share a single error reply.
  std::string reason;
  std::string reply;
  net::ClientRequest request("GET", options_.reader_base + "/" + final_url);
  auto response = co_await web_.http.send(std::move(request));
  if (!response) {
    reason = response.error().text();
  } else if (response->status < 200 || response->status > 299) {
    reason = "HTTP " + std::to_string(response->status);
  } else {
    // Capped like the page itself: a reader reply is a page too.
    auto text = co_await http::fetch_text_body(*response, kWebPageCap);
    if (!text) {
      reason = text.error().text();
    } else if (wf_trimmed_empty(*text)) {
      reason = "empty reader response";
    } else {
      reply = std::move(*text);
    }
  }
  if (!reason.empty()) {
    co_return error_reply("could not extract readable content from " + final_url +
                          ", and the remote reader also failed (" + reason +
                          ") \xE2\x80\x94 the page may be JavaScript-rendered.");
  }
  // The status shown is the one the page itself gave to the first fetch, not the reader's.
  co_return text_reply("Source: " + final_url + " (HTTP " + std::to_string(status) + ") \xE2\x80\x94 via the remote reader\n\n" +
                           truncate_page_text(reply),
                       Json{{"url", final_url}, {"status", status}, {"remoteReader", true}});
}

}  // namespace

std::string truncate_page_text(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    // Reached at the first byte of character 40,001, so the cut never splits a UTF-8 sequence.
    // Text of exactly 40,000 characters ends the loop first and comes back whole. With two-byte
    // characters the cut falls at byte 80,000. The notice is added on top of the limit.
    if (characters == kWebTextLimit) {
      return std::string(text.substr(0, i)) + "\n[content truncated at " + std::to_string(kWebTextLimit) +
             " characters]";
    }
    ++characters;
  }
  return std::string(text);
}

ToolHandle new_web_fetch_tool(SubagentWebClient web, WebFetchOptions options) {
  return std::make_shared<const WebFetchTool>(std::move(web), std::move(options));
}

}  // namespace corvanel::tools::web
