/*
 * Writes a notebook document as compact JSON straight into a caller's buffer, without building a
 * JSON tree first. A small writer handles commas, escaping and UTF-8 checks, and one function for
 * each record type writes its members in a fixed order. These functions nest as the data does:
 * disciplines hold clusters, clusters hold facts, and facts hold chains and sources. The writer
 * remembers the first invalid text, and the entry point looks for it once at the end.
 */
#include "api/notebook/document.h"

#include <unicode/utf8.h>

namespace corvanel::api::notebook {
namespace {

// A JSON writer over the answer buffer; the first invalid text stops it.
class Writer {
 public:
  // Keeps a reference, so the buffer must outlive the writer.
  explicit Writer(std::string& out) : out_(out) {}

  const std::optional<std::string>& error() const { return error_; }

  // One flag is enough at any depth: opening an object clears the way for a first key without a
  // comma, and closing it marks the enclosing object as already having a member.
  void begin_object() { out_ += '{'; first_ = true; }
  void end_object() { out_ += '}'; first_ = false; }
  // Each key must be followed by exactly one value, since the colon is written here and nothing
  // checks for the value.
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    string(name);
    out_ += ':';
  }

  void string(std::string_view text) {
    // After an error later texts are skipped, but punctuation, numbers and flags are still
    // appended. This keeps the first error and spares the callers a check after each member.
    if (error_) return;
    out_ += '"';
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
      const std::int32_t start = i;
      UChar32 c = 0;
      U8_NEXT(bytes, i, length, c);
      // U8_NEXT gives a negative code point for malformed UTF-8. The index in the message is the
      // byte offset within this one text, not within the document.
      if (c < 0) {
        error_ = "invalid UTF-8 byte at index " + std::to_string(start) + " of a notebook text";
        return;
      }
      escape(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    out_ += '"';
  }

  // An absent text becomes null, while a present but empty one becomes "", so readers can tell the
  // two apart.
  void optional_string(const std::optional<std::string>& text) {
    if (text) string(*text); else out_ += "null";
  }
  void number(std::uint64_t value) { out_ += std::to_string(value); }
  void optional_number(const std::optional<std::uint64_t>& value) {
    if (value) number(*value); else out_ += "null";
  }
  void flag(bool value) { out_ += value ? "true" : "false"; }

  // `write_one` gets this same writer, so elements go into the same buffer and share its error.
  // Commas between elements are placed here by index, apart from the flag used for keys.
  template <typename T, typename WriteOne>
  void array(const std::vector<T>& items, WriteOne write_one) {
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ',';
      write_one(*this, items[i]);
    }
    out_ += ']';
    first_ = false;
  }

 private:
  void escape(UChar32 c, std::string_view bytes) {
    switch (c) {
      case '"': out_ += "\\\""; return;
      case '\\': out_ += "\\\\"; return;
      case '\b': out_ += "\\b"; return;
      case '\f': out_ += "\\f"; return;
      case '\n': out_ += "\\n"; return;
      case '\r': out_ += "\\r"; return;
      case '\t': out_ += "\\t"; return;
      default: break;
    }
    if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out_ += "\\u00";
      out_ += kHex[c >> 4];
      out_ += kHex[c & 0xF];
      return;
    }
    out_ += bytes;
  }

  std::string& out_;
  // True only between the opening of an object and its first key.
  bool first_ = true;
  // Empty until a text fails; once set it is not replaced.
  std::optional<std::string> error_;
};

std::string_view source_kind_name(NotebookSourceKind kind) {
  switch (kind) {
    case NotebookSourceKind::session: return "session";
    case NotebookSourceKind::notes: return "notes";
    case NotebookSourceKind::removed: return "removed";
  }
  // Reached only by a value outside the listed kinds, which is then written as removed.
  return "removed";
}

void write_chain(Writer& w, const NotebookChainLine& chain) {
  w.begin_object();
  w.key("topic"); w.optional_string(chain.topic);
  w.key("line"); w.string(chain.line);
  w.end_object();
}

void write_source(Writer& w, const NotebookSourceRef& source) {
  w.begin_object();
  w.key("kind"); w.string(source_kind_name(source.kind));
  w.key("label"); w.string(source.label);
  w.key("date"); w.optional_string(source.date);
  w.key("passage"); w.optional_number(source.passage);
  w.key("embed"); w.flag(source.embed);
  w.end_object();
}

void write_fact(Writer& w, const NotebookFact& fact) {
  w.begin_object();
  w.key("name"); w.string(fact.name);
  w.key("statement"); w.string(fact.statement);
  w.key("chains"); w.array(fact.chains, write_chain);
  w.key("sources"); w.array(fact.sources, write_source);
  w.end_object();
}

void write_cluster(Writer& w, const NotebookCluster& cluster) {
  w.begin_object();
  w.key("label"); w.string(cluster.label);
  w.key("nodes"); w.array(cluster.nodes, write_fact);
  w.end_object();
}

void write_discipline(Writer& w, const NotebookDiscipline& discipline) {
  w.begin_object();
  w.key("label"); w.string(discipline.label);
  w.key("clusters"); w.array(discipline.clusters, write_cluster);
  w.end_object();
}

void write_embed(Writer& w, const NotebookEmbed& embed) {
  w.begin_object();
  if (const auto* prose = std::get_if<NotebookProse>(&embed)) {
    w.key("kind"); w.string("prose");
    w.key("markdown"); w.string(prose->markdown);
  } else {
    // Anything but prose is taken to be a figure; a third alternative in the variant would make
    // std::get throw here.
    w.key("kind"); w.string("figure");
    w.key("svg"); w.string(std::get<NotebookFigure>(embed).svg);
  }
  // Both branches leave the object open, and this closes it for either.
  w.end_object();
}

void write_excerpt(Writer& w, const NotebookExcerpt& excerpt) {
  w.begin_object();
  w.key("n"); w.number(excerpt.n);
  w.key("label"); w.string(excerpt.label);
  w.key("date"); w.optional_string(excerpt.date);
  w.key("firstNode"); w.string(excerpt.first_node);
  w.key("parts"); w.array(excerpt.parts, write_embed);
  w.key("truncated"); w.flag(excerpt.truncated);
  w.end_object();
}

void write_note(Writer& w, const NotebookNote& note) {
  w.begin_object();
  w.key("label"); w.string(note.label);
  w.key("date"); w.optional_string(note.date);
  w.end_object();
}

}  // namespace

// Appends to `out` without clearing it. On failure the buffer holds an incomplete document, so its
// content counts only when the result has a value.
std::expected<void, std::string> serialize_notebook_document(const NotebookDocument& document, std::string& out) {
  Writer w(out);
  w.begin_object();
  w.key("exportedAt"); w.string(document.exported_at);
  w.key("disciplines"); w.array(document.disciplines, write_discipline);
  w.key("passages"); w.array(document.passages, write_excerpt);
  w.key("passagesOmitted"); w.number(document.passages_omitted);
  w.key("sessions"); w.array(document.sessions, write_note);
  w.key("notes"); w.array(document.notes, write_note);
  w.end_object();
  if (w.error()) return std::unexpected(*w.error());
  return {};
}

}  // namespace corvanel::api::notebook
