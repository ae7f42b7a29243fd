#pragma once
// What a running job's sub-agent uses of the job's life: the result a failed job stores.
#include "agents/jobs/job_services.h"
#include "base/json.h"

#include <string_view>

namespace corvanel::agents::jobs {

// The result a failed job stores, in the shape of its kind's success result with the failure
// text where the kind's prose would be:
//   research {brief: "Research failed: <text>", sources: []}
//   pdf      {path, question (the input's strings, else ""), brief: "PDF failed: <text>",
//             pagesRead: [], pagesConsulted: []}
//   demo     {title (the input's string, else "demo"), html: "", tested: true, notes: "FAILED: <text>"}
//   visual   {svg: "", notes: "FAILED: <text>"}
//   other    {error: "<kind> failed: <text>"}
Json failed_job_result(std::string_view kind, const Json& input, std::string_view failure);

// The stored usage summary: {model?, totals {inputTokens?, outputTokens?, cacheReadTokens?,
// cacheWriteTokens?, reasoningTokens?} (saturating sums over the steps that carry each),
// steps [...], stepCount, lastStep?}.
Json job_usage_summary(const JobUsage& usage);

}  // namespace corvanel::agents::jobs
