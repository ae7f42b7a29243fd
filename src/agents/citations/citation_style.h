#pragma once
// The learner's citation style from the settings: `agent.citationStyle` read exactly ("apa",
// "mla", "chicago"); any other text reads as APA. The turn agent and the session exports use it.
#include "store/settings/settings_view.h"
#include "tools/citation/format.h"

namespace corvanel::agents::citations {

corvanel::tools::citation::CitationStyle citation_style_or_default(const store::settings::SettingsView& settings);

}  // namespace corvanel::agents::citations
