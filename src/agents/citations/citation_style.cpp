/*
 * Parses the stored style text on each call; value_or supplies the default, so callers never
 * handle a missing style.
 */
#include "agents/citations/citation_style.h"

namespace corvanel::agents::citations {

corvanel::tools::citation::CitationStyle citation_style_or_default(const store::settings::SettingsView& settings) {
  return corvanel::tools::citation::parse_citation_style(settings.citation_style)
      .value_or(corvanel::tools::citation::CitationStyle::apa);
}

}  // namespace corvanel::agents::citations
