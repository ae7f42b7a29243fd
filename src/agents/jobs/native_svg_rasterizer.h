#pragma once
// The hosts' own SVG rasteriser: the render program (base/image/svg_render.h), one bounded
// child process per render. Both programs hand it to the core, so that figures render in the
// server too; without the program its `unavailable_reason` says where it was looked for, and
// the figure maker falls back to the host's hidden web view.
#include "agents/jobs/job_hosts.h"

#include <expected>
#include <filesystem>
#include <string>

namespace corvanel::agents::jobs {

// Over the render program found beside the running program (find_svg_render_program).
SvgRasterizerPtr native_svg_rasterizer();
// Over the program at `program`, or, given an error, always unavailable with that text.
SvgRasterizerPtr native_svg_rasterizer(std::expected<std::filesystem::path, std::string> program);

}  // namespace corvanel::agents::jobs
