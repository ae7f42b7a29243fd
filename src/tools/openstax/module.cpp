/*
 * Reads one module of an OpenStax book for the agent and replies with Markdown text, figure links
 * and a citation. The tool's call checks both ids, builds the path from them, fetches the file,
 * lets read_module split it into title, text and figure sources, and then looks up the book's
 * metadata. Figure addresses come from the document, so they pass resolve_figure_link and are
 * listed only in one exact form. A book without a title in its metadata gets one from its id,
 * while a failed module read ends the call with an error reply.
 */
#include "tools/openstax/module.h"

#include "base/unicode.h"
#include "net/url.h"
#include "tools/openstax/book_id.h"
#include "tools/openstax/book_title.h"
#include "tools/openstax/books.h"
#include "tools/openstax/cnxml.h"
#include "tools/openstax/entity.h"
#include "tools/openstax/fetch.h"
#include "tools/openstax/toc.h"
#include "tools/openstax/xml.h"
#include "tools/tool_schema.h"

#include <re2/re2.h>

namespace corvanel::tools::openstax {

namespace {

// The number is spelled out here while kModuleTextLimit does the cutting, so change them together.
// The note comes on top of the limit.
constexpr std::string_view kTruncationNote =
    "\n\n[Text truncated at 12,000 characters — ask to read on if you need the rest.]";

// Stops at the first closing tag, so the first title in the document is taken. The static pattern
// is built once, on first use.
const RE2& module_title_pattern() {
  static const RE2 pattern("(?s)<title[^>]*>(.*?)</title>");
  return pattern;
}
// Greedy, so the content runs to the last closing tag.
const RE2& module_content_pattern() {
  static const RE2 pattern("(?s)<content\\b[^>]*>(.*)</content>");
  return pattern;
}
const RE2& module_image_pattern() {
  static const RE2 pattern("<image\\b[^>]*?src=\"([^\"]*)\"");
  return pattern;
}
const RE2& module_tag_pattern() {
  static const RE2 pattern("(?s)<[^>]*>");
  return pattern;
}

std::string_view piece_view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

std::string module_title(std::string_view cnxml) {
  re2::StringPiece group;
  if (!RE2::PartialMatch(cnxml, module_title_pattern(), &group)) return "(untitled section)";
  std::string title(piece_view(group));
  // A space in place of a tag keeps neighbouring words apart; the loop below then squeezes the
  // surplus. Entities are decoded last, so a `<` made by one is not taken for a tag.
  RE2::GlobalReplace(&title, module_tag_pattern(), " ");
  std::string joined;
  for (const auto word : base::split_white_space(title)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return decode_entities(joined);
}

// The letter m and at least one digit; since nothing else passes, the id can go into a path
// unescaped.
bool is_module_id(std::string_view text) {
  if (text.size() < 2 || text.front() != 'm') return false;
  for (const char c : text.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// No slash, space, percent sign or bracket gets through, so a name stays one path segment and
// cannot break the Markdown link around it.
bool is_figure_name(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// The Markdown blocks cut at the limit: a plain segment may be cut, an atomic one never.
std::string assemble_module_text(const std::vector<MarkdownBlock>& blocks) {
  std::string text;
  std::size_t count = 0;
  bool cut = false;
  // Counts Unicode characters, not bytes, and keeps count at or below the limit, so the
  // subtraction cannot wrap. With 10 characters left, a plain segment of 25 gives its first 10, an
  // atomic one nothing.
  auto take = [&](std::string_view segment, bool atomic) {
    const std::size_t length = base::count_scalars(segment);
    if (count + length <= kModuleTextLimit) {
      text += segment;
      count += length;
      return true;
    }
    if (!atomic) text += base::truncate_scalars(segment, kModuleTextLimit - count);
    cut = true;
    return false;
  };
  for (std::size_t b = 0; b < blocks.size() && !cut; ++b) {
    if (b > 0 && !take("\n\n", false)) break;
    for (const auto& segment : blocks[b].segments)
      if (!take(segment.text, segment.atomic)) break;
  }
  if (!cut) return text;
  // The cut may fall right after a block separator, so trailing white space goes before the note.
  text.resize(base::trim_end(text).size());
  text += kTruncationNote;
  return text;
}

class OpenStaxReadTool final : public AgentTool {
 public:
  OpenStaxReadTool(DefaultBook book, std::shared_ptr<const OpenStaxReader> reader, citation::CitationStyle style)
      : book_(std::move(book)), reader_(std::move(reader)), style_(style) {}

  std::string name() const override { return "openstax_read"; }
  std::string description() const override {
    return "Read one section (module) of an OpenStax book: its title, the text, any figures, and a citation for the "
           "section in the learner's citation style. When figures are listed, embed the relevant ones in your reply "
           "exactly as written — never alter the URLs or add parameters. Cite the section with the citation line "
           "exactly as given.";
  }
  Json input_schema() const override {
    return tool_schema_object(
        {{"book", book_property_schema(book_), false},
         {"moduleId", Json{{"type", "string"}, {"description", "Module id like m58802, from openstax_toc."}}, true}});
  }
  boost::asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal) const override;

 private:
  boost::asio::awaitable<BookMetadata> book_metadata(const BookId& id, const std::string& book_text) const;

  DefaultBook book_;
  std::shared_ptr<const OpenStaxReader> reader_;
  citation::CitationStyle style_;
};

boost::asio::awaitable<BookMetadata> OpenStaxReadTool::book_metadata(const BookId& id,
                                                                    const std::string& book_text) const {
  BookMetadata metadata;
  auto bundle = co_await fetch_bundle_books(*reader_, id.repo);
  // Points into bundle, which must outlive the fetch below.
  const BundleBook* entry = nullptr;
  if (bundle) {
    // Without a slug the first book of the bundle stands for the id; a slug that matches none
    // leaves entry null, and no metadata is fetched.
    if (!id.slug) {
      entry = &bundle->front();
    } else {
      for (const auto& candidate : *bundle)
        if (candidate.slug == *id.slug) {
          entry = &candidate;
          break;
        }
    }
  }
  if (entry) {
    metadata = co_await fetch_book_metadata(*reader_, id.repo, entry->collection_file);
    if (!metadata.slug) metadata.slug = entry->slug;
  }
  // The caller dereferences the title without a test, so it must be set on every path.
  if (!metadata.title) metadata.title = book_title_from_id(book_text);
  co_return metadata;
}

boost::asio::awaitable<ToolReply> OpenStaxReadTool::call(Json arguments, base::CancelSignal) const {
  auto resolved = resolve_book_argument(arguments, book_);
  if (!resolved) co_return std::move(resolved.error());
  const std::string book_text = std::move(*resolved);
  std::string module_id;
  if (auto found = arguments.find("moduleId"); found != arguments.end() && found->is_string())
    module_id = found->get<std::string>();
  if (!is_module_id(module_id))
    co_return error_reply(module_id +
                          " is not a module id — module ids are the letter m plus digits, e.g. m58802; openstax_toc "
                          "lists each chapter's module ids.");
  // Paths are built only from a parsed id: "..", "?" or "#" in an unchecked (chosen) id would
  // otherwise reshape the request on the raw-file host and the mirror.
  auto id = parse_book_id(book_text);
  if (!id) co_return error_reply(book_text + " is not a valid book id");

  const std::string path = module_path(id->repo, module_id);
  auto file = co_await fetch_repo_file(*reader_, path);
  if (!file) co_return error_reply("could not read module " + module_id + " of " + book_text + ": " + file.error());
  const ModuleDocument module = read_module(file->text);

  const auto& bases = reader_->bases();
  std::vector<std::string> links;
  // A source that does not resolve to an accepted address is left out; the read goes on.
  for (const auto& source : module.figure_sources) {
    auto link = resolve_figure_link(bases.raw_base, bases.raw_base + path, source);
    if (!link) continue;
    // When the file came from the mirror, its figures are pointed there too. The swap comes after
    // the check because resolve_figure_link compares with raw_base.
    if (file->from_mirror && bases.mirror_base) {
      if (auto at = link->find(bases.raw_base); at != std::string::npos)
        link->replace(at, bases.raw_base.size(), *bases.mirror_base);
    }
    links.push_back(std::move(*link));
  }

  std::string text = "# " + module.title + "\n\n" + module.text;
  if (!links.empty()) {
    text += "\n\nFigures in this section — embed the relevant ones in your reply exactly as written:";
    for (const auto& link : links) text += "\n![" + link.substr(link.rfind('/') + 1) + "](" + link + ")";
  }
  // Left until the module is read, so a failed read costs no metadata requests.
  auto metadata = co_await book_metadata(*id, book_text);
  text += "\n\n" + openstax_source_line(*metadata.title, metadata.license, bases.site_base);
  auto source = co_await openstax_book_source(*reader_, *metadata.title, std::move(metadata.authors), metadata.slug,
                                              metadata.license, std::string(base::trim(module.title)));
  const std::string citation = citation::format_citation_with_license(source, style_);
  text += "\n" + cite_as_line(style_, citation);
  co_return text_reply(std::move(text), Json{{"book", book_text},
                                             {"moduleId", module_id},
                                             {"figures", links.size()},
                                             {"citation", citation},
                                             {"citationStyle", citation_style_key(style_)},
                                             {"source", citation::write_source(source)}});
}

}  // namespace

ModuleDocument read_module(std::string_view cnxml) {
  ModuleDocument document;
  document.title = module_title(cnxml);
  re2::StringPiece content_group;
  std::string_view content;
  // Without a content element the view stays empty: no figures are found, and the title is still
  // given.
  if (RE2::PartialMatch(cnxml, module_content_pattern(), &content_group)) content = piece_view(content_group);
  // FindAndConsume shortens this view from the front past each match, so the sources come in
  // document order, repeats included.
  re2::StringPiece images(content.data(), content.size());
  re2::StringPiece source;
  while (RE2::FindAndConsume(&images, module_image_pattern(), &source)) document.figure_sources.emplace_back(piece_view(source));
  document.text = assemble_module_text(cnxml_to_markdown(parse_xml_tree(content)));
  return document;
}

std::optional<std::string> resolve_figure_link(std::string_view raw_base, std::string_view module_address,
                                               std::string_view source) {
  auto module = net::Url::parse(module_address);
  if (!module) return std::nullopt;
  // A source is relative to the module file: ../../media/a.jpg in
  // /openstax/repo/main/modules/m1/index.cnxml becomes /openstax/repo/main/media/a.jpg.
  auto resolved = module->resolve(source);
  if (!resolved) return std::nullopt;
  // The slash ends the base, so a longer one that merely begins alike does not match.
  const std::string prefix = std::string(raw_base) + "/";
  const std::string& text = resolved->text();
  if (!text.starts_with(prefix)) return std::nullopt;
  const std::string_view path = std::string_view(text).substr(prefix.size() - 1);
  if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> segments;
  std::string_view rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    // Without a further slash this takes the whole remainder, so the last segment is stored before
    // the loop ends. Empty segments are kept and count.
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Five segments are required: openstax, the repository, a name such as main, media, and the file
  // name.
  if (segments.size() != 5 || segments[0] != "openstax" || !is_book_repository_name(segments[1]) ||
      !is_figure_name(segments[2]) || segments[3] != "media" || !is_figure_name(segments[4]))
    return std::nullopt;
  return std::string(raw_base) + std::string(path);
}

// Escapes nothing: both parts must have been checked before, as the tool's call does. The leading
// slash lets the result be appended to a base.
std::string module_path(std::string_view repo, std::string_view module_id) {
  return "/openstax/" + std::string(repo) + "/main/modules/" + std::string(module_id) + "/index.cnxml";
}

ToolHandle new_openstax_read_tool(DefaultBook book, std::shared_ptr<const OpenStaxReader> reader,
                                  citation::CitationStyle style) {
  return std::make_shared<OpenStaxReadTool>(std::move(book), std::move(reader), style);
}

}  // namespace corvanel::tools::openstax
