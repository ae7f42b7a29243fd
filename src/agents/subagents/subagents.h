#pragma once
// The sub-agents a job runner hands a job to, one per job kind: "research", "demo", "visual"
// (the figure maker) and "pdf" (the PDF reader). Each runs its own model conversation on the
// engine opened for the job, reports activity and usage through `progress`, stops when
// `progress->cancel` fires, and answers the outcome to store.
#include "agents/jobs/job_services.h"
#include "base/json.h"
#include "engine/engine.h"

#include <boost/asio/awaitable.hpp>

namespace corvanel::agents::subagents {

using jobs::JobOutcome;
using jobs::JobProgressPtr;

boost::asio::awaitable<JobOutcome> run_research_job(JobProgressPtr progress, engine::EnginePtr engine, Json input);
boost::asio::awaitable<JobOutcome> run_demo_job(JobProgressPtr progress, engine::EnginePtr engine, Json input);
boost::asio::awaitable<JobOutcome> run_visual_job(JobProgressPtr progress, engine::EnginePtr engine, Json input);
boost::asio::awaitable<JobOutcome> run_pdf_reader_job(JobProgressPtr progress, engine::EnginePtr engine, Json input);

}  // namespace corvanel::agents::subagents
