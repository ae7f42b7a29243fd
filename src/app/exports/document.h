#pragma once
// The session exports as the application's callers name them (the downloads, the
// knowledge-base server's session read); they live with the notebook, which walks the same
// export items.
#include "notebook/session_export.h"

namespace corvanel::app {

using notebook::export_session_latex;
using notebook::export_session_markdown;

}  // namespace corvanel::app
