/*
 * Maps a licence address and text to a name and url, and words the result for the source line.
 * identify_license cuts the address into lower-case parts, and creative_commons_license compares
 * these with the known path shapes and builds the canonical form from them. An address it does not
 * recognise is kept as both name and url, an equality that license_phrase later relies on to avoid
 * printing it twice.
 */
#include "tools/openstax/license.h"

#include "base/unicode.h"

#include <array>
#include <vector>

namespace corvanel::tools::openstax {

namespace {

std::string join_license_words(std::string_view text) {
  std::string joined;
  for (const auto word : base::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

std::string_view strip_repeated_prefix(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// The address lower-cased (ASCII), without scheme and "www.", without trailing slashes, split
// at every "/".
std::vector<std::string> license_key_parts(std::string_view address) {
  std::string lowered(address);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view rest = lowered;
  rest = strip_repeated_prefix(rest, "https://");
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  if (rest.starts_with("www.")) rest.remove_prefix(4);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = rest.find('/', start);
    // Adds at least one part even for an empty rest, and a doubled slash gives an empty part,
    // which shifts the later ones.
    parts.emplace_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool is_license_version(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

constexpr std::array<std::string_view, 6> kCreativeCommonsCodes{"by", "by-sa", "by-nd", "by-nc", "by-nc-sa", "by-nc-nd"};

std::optional<citation::SourceLicense> creative_commons_license(const std::vector<std::string>& parts) {
  // The size test protects the reads up to parts[3]. Parts after the version, such as "legalcode",
  // are ignored.
  if (parts.size() < 4 || parts[0] != kCreativeCommonsHost) return std::nullopt;
  const std::string& version = parts[3];
  if (parts[1] == "publicdomain" && parts[2] == "zero") {
    return citation::SourceLicense{"CC0 " + version, std::string(kCreativeCommonsSite) + "/publicdomain/zero/" + version + "/"};
  }
  if (parts[1] != "licenses" || !is_license_version(version)) return std::nullopt;
  for (const auto code : kCreativeCommonsCodes) {
    if (parts[2] != code) continue;
    // Code "by-nc-sa" with version "4.0" gives the name "CC BY-NC-SA 4.0" and a url that ends in
    // "/licenses/by-nc-sa/4.0/".
    return citation::SourceLicense{"CC " + base::to_upper(code) + " " + version,
                                   std::string(kCreativeCommonsSite) + "/licenses/" + std::string(code) + "/" + version + "/"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<citation::SourceLicense> identify_license(std::string_view address, std::string_view text) {
  const auto url = base::trim(address);
  // The text counts only when there is no address; otherwise it is ignored, even for an address
  // that is not recognised.
  if (url.empty()) {
    auto name = join_license_words(text);
    if (name.empty()) return std::nullopt;
    return citation::SourceLicense{std::move(name), ""};
  }
  if (auto known = creative_commons_license(license_key_parts(url))) return known;
  return citation::SourceLicense{std::string(url), std::string(url)};
}

std::string license_phrase(const citation::SourceLicense& license) {
  if (!license.url.empty() && license.url != license.name)
    return "licensed " + license.name + " (" + license.url + ")";
  // Reached with an empty url or one equal to the name, so a bare address reads "licensed under"
  // and a plain name "licensed".
  if (license.name.find("://") != std::string::npos) return "licensed under " + license.name;
  return "licensed " + license.name;
}

}  // namespace corvanel::tools::openstax
