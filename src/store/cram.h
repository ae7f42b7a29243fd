#pragma once
// The cram sheets' folder, "cram" in the data folder, with the store's one in-process lock,
// the stored sheet: cram/{id}.json, pretty JSON (sheet records keep no unknown keys), and the
// listing of the folder. Blocking file work: run it on the blocking pool.
#include "base/json_record.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::store {

class CramStore {
 public:
  explicit CramStore(const std::filesystem::path& data_dir);

  const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(lock_); }

 private:
  std::filesystem::path dir_;
  std::mutex lock_;
};

struct CramSection {
  std::string heading;
  std::vector<std::string> node_ids;

  template <class V>
  void fields(V& v) {
    v("heading", heading, base::Presence::always, base::Reading::defaulted);
    v("nodeIds", node_ids, base::Presence::always, base::Reading::defaulted);
  }
};

struct DrillItem {
  std::string id;
  std::string node_id;
  std::string prompt;
  std::string answer;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("id", id, Presence::always, Reading::defaulted);
    v("nodeId", node_id, Presence::always, Reading::defaulted);
    v("prompt", prompt, Presence::always, Reading::defaulted);
    v("answer", answer, Presence::always, Reading::defaulted);
  }
};

struct CramUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;            // written as null when absent or not finite
  std::optional<std::string> subscription;   // "Claude CLI" or "ChatGPT"; absent when a key paid

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("inputTokens", input_tokens, Presence::always, Reading::defaulted);
    v("outputTokens", output_tokens, Presence::always, Reading::defaulted);
    v("costUsd", cost_usd, Presence::null_when_absent);
    v("subscription", subscription);
  }
};

struct CramSheet {
  std::string id;
  std::optional<std::string> exam_id;
  std::string title;
  std::uint8_t minutes = 0;
  std::string created_at;
  std::string sheet_markdown;
  std::vector<CramSection> sections;
  std::vector<DrillItem> drill;
  CramUsage usage;
  std::vector<std::string> source_node_ids;
  std::map<std::string, bool> drill_results;  // written in byte order of the drill item ids

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("id", id, Presence::always, Reading::required);
    v("examId", exam_id, Presence::null_when_absent);
    v("title", title, Presence::always, Reading::defaulted);
    v("minutes", minutes, Presence::always, Reading::defaulted);
    v("createdAt", created_at, Presence::always, Reading::defaulted);
    v("sheetMarkdown", sheet_markdown, Presence::always, Reading::defaulted);
    v("sections", sections, Presence::always, Reading::defaulted);
    v("drill", drill, Presence::always, Reading::defaulted);
    v("usage", usage, Presence::always, Reading::defaulted);
    v("sourceNodeIds", source_node_ids, Presence::always, Reading::defaulted);
    v("drillResults", drill_results, Presence::always, Reading::defaulted);
  }
};

// The sheet of one listed file: read leniently (nothing when the file is missing or does not
// read; a damaged file logs the corrupt-JSON warning), and kept only when the file's stem is
// valid UTF-8 equal to the sheet's `id`, so that a copied or renamed file is not listed under
// an id it is not stored by.
std::optional<CramSheet> load_listed_cram_sheet(const std::filesystem::path& path);

// The next sheet of the listing that loads, in the order the file system gives the entries;
// none at the end. Only names whose extension is exactly "json" are loaded (so never ".json"
// alone, "X.JSON" or the atomic writer's ".tmp" files); an entry that cannot be read or a file
// that does not load is passed over and the listing goes on.
std::optional<CramSheet> next_listed_cram_sheet(std::filesystem::directory_iterator& listing);

// Every sheet of the folder that loads, newest first (order_cram_sheets); empty when the folder
// cannot be listed. The caller holds the store's lock.
std::vector<CramSheet> list_cram_sheets(const std::filesystem::path& dir);

}  // namespace corvanel::store
