#include "notebook/document.h"

#include "base/json_write.h"

#include <unicode/utf8.h>

#include <algorithm>

namespace corvanel::notebook {
namespace {

// The compact JSON writer over the answer buffer, refusing texts that are not valid UTF-8
// (the general writer would repair them): the first one stops it.
class Writer {
 public:
  explicit Writer(std::string& out) : json_(out, base::JsonLayout::compact) {}

  const std::optional<std::string>& error() const { return error_; }

  void begin_object() { json_.begin_object(); }
  void end_object() { json_.end_object(); }
  void key(std::string_view name) { json_.key(name); }

  void string(std::string_view text) {
    if (error_) return;
    // The writer tells a repaired text; only then is the first bad byte looked for.
    if (json_.string(text)) return;
    const auto bad = first_invalid_byte(text);
    error_ = "invalid UTF-8 byte at index " + std::to_string(bad.value_or(0)) + " of a notebook text";
  }

  void optional_string(const std::optional<std::string>& text) {
    if (text) string(*text); else json_.null();
  }
  void number(std::uint64_t value) { json_.unsigned_integer(value); }
  void optional_number(const std::optional<std::uint64_t>& value) {
    if (value) number(*value); else json_.null();
  }
  void flag(bool value) { json_.boolean(value); }

  template <typename T, typename WriteOne>
  void array(const std::vector<T>& items, WriteOne write_one) {
    json_.begin_array();
    for (const auto& item : items) write_one(*this, item);
    json_.end_array();
  }

 private:
  static std::optional<std::int32_t> first_invalid_byte(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
      const std::int32_t start = i;
      UChar32 c = 0;
      U8_NEXT(bytes, i, length, c);
      if (c < 0) return start;
    }
    return std::nullopt;
  }

  base::JsonTextWriter json_;
  std::optional<std::string> error_;
};

std::string_view source_kind_name(NotebookSourceKind kind) {
  switch (kind) {
    case NotebookSourceKind::session: return "session";
    case NotebookSourceKind::notes: return "notes";
    case NotebookSourceKind::removed: return "removed";
  }
  return "removed";
}

void write_chain(Writer& w, const NotebookChainLine& chain) {
  w.begin_object();
  w.key("topic"); w.optional_string(chain.topic);
  w.key("line"); w.string(chain.line);
  w.end_object();
}

void write_source(Writer& w, const NotebookFactSource& source) {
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
    w.key("kind"); w.string("figure");
    w.key("svg"); w.string(std::get<NotebookFigure>(embed).svg);
  }
  w.end_object();
}

void write_passage(Writer& w, const NotebookPassage& passage) {
  w.begin_object();
  w.key("n"); w.number(passage.n);
  w.key("label"); w.string(passage.label);
  w.key("date"); w.optional_string(passage.date);
  w.key("firstNode"); w.string(passage.first_node);
  w.key("parts"); w.array(passage.parts, write_embed);
  w.key("truncated"); w.flag(passage.truncated);
  w.end_object();
}

void write_note(Writer& w, const NotebookEntry& note) {
  w.begin_object();
  w.key("label"); w.string(note.label);
  w.key("date"); w.optional_string(note.date);
  w.end_object();
}

// About the size of the document's JSON, a little over for texts with few escapes: the answer
// is reserved once rather than grown through copies of itself (megabytes, each new page faulted
// in again).
std::size_t json_size_estimate(const NotebookDocument& document) {
  constexpr std::size_t kFact = 48, kChain = 24, kSource = 72, kPassage = 80, kPart = 24, kEntry = 28, kLabel = 32;
  std::size_t size = 128;
  for (const NotebookDiscipline& discipline : document.disciplines) {
    size += kLabel + discipline.label.size();
    for (const NotebookCluster& cluster : discipline.clusters) {
      size += kLabel + cluster.label.size();
      for (const NotebookFact& fact : cluster.nodes) {
        size += kFact + fact.name.size() + fact.statement.size();
        for (const NotebookChainLine& chain : fact.chains) {
          size += kChain + chain.line.size() + (chain.topic ? chain.topic->size() : 0);
        }
        for (const NotebookFactSource& source : fact.sources) size += kSource + source.label.size();
      }
    }
  }
  for (const NotebookPassage& passage : document.passages) {
    size += kPassage + passage.label.size() + passage.first_node.size();
    for (const NotebookEmbed& part : passage.parts) {
      const auto* prose = std::get_if<NotebookProse>(&part);
      size += kPart + (prose ? prose->markdown.size() : std::get<NotebookFigure>(part).svg.size());
    }
  }
  for (const auto* entries : {&document.sessions, &document.notes}) {
    for (const NotebookEntry& entry : *entries) size += kEntry + entry.label.size();
  }
  return size + size / 8;  // the numbers, dates and separators not counted above
}

}  // namespace

std::expected<void, std::string> serialize_notebook_document(const NotebookDocument& document, std::string& out) {
  out.reserve(out.size() + json_size_estimate(document));
  Writer w(out);
  w.begin_object();
  w.key("exportedAt"); w.string(document.exported_at);
  w.key("disciplines"); w.array(document.disciplines, write_discipline);
  w.key("passages"); w.array(document.passages, write_passage);
  w.key("passagesOmitted"); w.number(document.passages_omitted);
  w.key("sessions"); w.array(document.sessions, write_note);
  w.key("notes"); w.array(document.notes, write_note);
  w.end_object();
  if (w.error()) return std::unexpected(*w.error());
  return {};
}

}  // namespace corvanel::notebook
