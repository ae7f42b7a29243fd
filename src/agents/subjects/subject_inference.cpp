#include "agents/subjects/subject_inference.h"

#include "agents/prose/restatement.h"
#include "base/json_read.h"
#include "base/unicode.h"

#include <algorithm>
#include <array>
#include <variant>

namespace corvanel::agents::subjects {
namespace {

using corvanel::tools::openstax::BookEntry;

constexpr std::size_t kMaxMessageChars = 2000;
constexpr std::string_view kFallbackDiscipline = "other";
constexpr std::array<std::string_view, 13> kCourseWords = {
    "course",   "module",   "chapter",   "lecture",   "textbook",   "openstax",  "syllabus",
    "chapters", "lectures", "homework",  "textbooks", "coursework", "assignment",
};
// Matched as two whole words: "context booking" holds the letters but is no evidence.
constexpr std::string_view kCoursePhrase = "text book";

// The runs of letters and digits of the text, lower-cased, joined by single spaces.
std::string normalized_words(std::string_view text) {
  std::string out;
  for (const std::string& word : prose::prose_word_tokens(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool contains_words(const std::string& padded_message, std::string_view words) {
  return padded_message.find(" " + std::string(words) + " ") != std::string::npos;
}

// Whether a general learner is studying the named book after all.
bool has_course_evidence(std::string_view first_message, std::string_view book_title) {
  const std::string message = normalized_words(first_message);
  const std::string padded = " " + message + " ";
  const std::string title = normalized_words(book_title);
  if (!title.empty() && contains_words(padded, title)) return true;
  for (std::string_view word : kCourseWords) {
    if (contains_words(padded, word)) return true;
  }
  return contains_words(padded, kCoursePhrase);
}

const BookEntry* find_book(const std::vector<BookEntry>& books, std::string_view id) {
  const auto it = std::find_if(books.begin(), books.end(), [&](const BookEntry& book) { return book.id == id; });
  return it == books.end() ? nullptr : &*it;
}

bool is_word_char(char32_t c) {
  return (c < 128 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) ||
         (c >= 128 && (base::is_alphabetic(c) || base::is_numeric(c)));
}

// The JSON object of the reply, from its first "{" to its last "}"; none when that is not one.
std::optional<Json> reply_object(std::string_view reply) {
  const std::size_t open = reply.find('{');
  const std::size_t close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto value = base::parse_json(reply.substr(open, close - open + 1));
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

InferredSubject subject_from_object(const Json& object, const std::vector<BookEntry>& books,
                                    std::string_view first_message) {
  InferredSubject subject;
  const auto discipline = object.find("discipline");
  subject.discipline = discipline != object.end() && discipline->is_string()
                           ? normalize_discipline(discipline->get_ref<const std::string&>())
                           : std::string(kFallbackDiscipline);
  const auto kind = object.find("kind");
  if (kind != object.end() && kind->is_string() &&
      base::to_lower(base::trim(kind->get_ref<const std::string&>())) == "general") {
    subject.kind = store::SubjectKind::general;
  }
  const auto book = object.find("book");
  if (book != object.end() && book->is_string()) {
    if (const BookEntry* listed = find_book(books, base::trim(book->get_ref<const std::string&>()))) {
      if (subject.kind == store::SubjectKind::course || has_course_evidence(first_message, listed->title)) {
        subject.book = listed->id;
      }
    }
  }
  return subject;
}

// The first non-blank line, with everything but letters, digits, hyphens and spaces cut from
// both ends, read as a discipline.
InferredSubject subject_from_line(std::string_view reply) {
  std::string_view line;
  for (std::size_t from = 0; from <= reply.size();) {
    const std::size_t end = std::min(reply.find('\n', from), reply.size());
    line = base::trim(reply.substr(from, end - from));
    if (!line.empty()) break;
    from = end + 1;
  }
  std::u32string chars = base::decode_utf8(line);
  const auto kept = [](char32_t c) { return is_word_char(c) || c == U'-' || c == U' '; };
  const auto first = std::find_if(chars.begin(), chars.end(), kept);
  const auto last = std::find_if(chars.rbegin(), chars.rend(), kept).base();
  std::string core;
  for (auto it = first; it < last; ++it) base::append_utf8(core, *it);
  return InferredSubject{normalize_discipline(core), std::nullopt, store::SubjectKind::course};
}

}  // namespace

const std::string_view subject_system_prompt = R"PROMPT(You sort learning sessions before they begin. You are given the first message someone wrote to a learning app, and a list of OpenStax textbooks, one per line as `id — title`. Reply with ONLY one line of JSON and nothing else:
{"kind": "course" or "general", "discipline": "<discipline id>", "book": "<book id>" or null}

`kind` — why they are learning:
- "course": studying an academic subject — for a class, an exam, homework or a textbook, or simply asking to be taught a topic that is taught in school or college ("my orgo midterm is Friday", "we're reading Tollan in my political theory seminar", "chapter 4 of my econ textbook", "teach me the Krebs cycle", "explain torque", "I need to learn derivatives").
- "general": only when the message clearly frames the learning as a hobby, a practical or everyday skill, or a life question, with no studying in view ("how does sourdough rise?", "I've always been curious why the Roman Republic fell", "teach me to read a balance sheet for my small business", "I want to get better at chess").
- When unsure, answer "course". A bare request to learn an academic topic is "course" even when no class, exam or textbook is named.

`discipline` — what they want to LEARN (not a field merely mentioned in passing), exactly one of these ids:
- sciences and technical fields: biology, microbiology, chemistry, physics, mathematics, computer-science, engineering
- humanities: history, literature, philosophy, languages-linguistics, arts-music
- social sciences and professions: psychology, sociology, economics, political-science, anthropology, business, law
- other: anything that fits none of the above (cooking, fitness, gardening, games, crafts, everyday practical skills).
Microbiology is microbes, infection and immunity; biology is the rest of the life sciences. Calculus, algebra, statistics and proofs are mathematics; programming, algorithms and data structures are computer-science. Languages-linguistics covers learning a language and the study of language; arts-music covers visual art, music, film and theatre. Business covers management, marketing, accounting and finance practice; economics covers how economies and markets behave.

`book` — the id, copied exactly from the list, of a textbook that genuinely covers what they want to learn, or null. Pick one only when it plainly fits: a course in a subject the list covers usually has one; general learning usually has none. Answer null when nothing fits or the list is empty.)PROMPT";

std::string subject_user_prompt(std::string_view first_message, const std::vector<BookEntry>& books) {
  std::string prompt = "Learner's first message:\n";
  prompt += base::truncate_scalars(first_message, kMaxMessageChars);
  prompt += "\n\nOpenStax books:\n";
  if (books.empty()) return prompt + "(the book list is unavailable \u2014 answer with book null)";
  for (std::size_t i = 0; i < books.size(); ++i) {
    if (i > 0) prompt += '\n';
    prompt += books[i].id + " \u2014 " + books[i].title;
  }
  return prompt;
}

InferredSubject parse_subject_answer(std::string_view reply, const std::vector<BookEntry>& books,
                                     std::string_view first_message) {
  if (auto object = reply_object(reply)) return subject_from_object(*object, books, first_message);
  return subject_from_line(reply);
}

std::string normalize_discipline(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  std::string key = base::to_lower(trimmed);
  std::replace_if(key.begin(), key.end(), [](char c) { return c == ' ' || c == '_'; }, '-');
  if (store::discipline_exists(key)) return key;
  const auto same_ignoring_ascii_case = [](std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      return lower(x) == lower(y);
    });
  };
  for (const store::Discipline& discipline : store::kDisciplines) {
    if (same_ignoring_ascii_case(trimmed, discipline.label)) return std::string(discipline.key);
  }
  return std::string(kFallbackDiscipline);
}

std::optional<std::string> first_user_message_text(const store::session::SessionRecord& session) {
  for (const store::session::StoredMessage& message : session.messages) {
    const auto* user = std::get_if<store::session::UserMessage>(&message);
    if (user == nullptr) continue;
    const std::string_view text = base::trim(user->content);
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

bool has_single_user_message(const store::session::SessionRecord& session) {
  return std::count_if(session.messages.begin(), session.messages.end(), [](const store::session::StoredMessage& m) {
           return std::holds_alternative<store::session::UserMessage>(m);
         }) == 1;
}

}  // namespace corvanel::agents::subjects
