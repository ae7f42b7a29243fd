#pragma once
// web_fetch_pdf with the URL guard's hooks, for tests that serve PDFs on 127.0.0.1 and refuse
// every other address (the product's tool is pdf_tools.h's new_web_fetch_pdf_tool).
#include "tools/pdf/pdf_tools.h"
#include "tools/web/guard.h"

namespace corvanel::tools::pdf {

ToolHandle new_web_fetch_pdf_tool(PdfToolContextPtr context, web::GuardHooks hooks);

}  // namespace corvanel::tools::pdf
