#pragma once
// The names this build uses where the product's downloads and feeds have per-platform names
// (the Windows build reads "win32-x64", "claude.exe" and "windows-x86_64"). Chosen here only.
#include <string_view>

namespace corvanel::platform {

#if defined(__aarch64__)
// This platform's entry in the Claude Code release manifest.
inline constexpr std::string_view kClaudeManifestPlatform = "linux-arm64";
// This platform's entry in the product's release feed.
inline constexpr std::string_view kUpdateFeedPlatform = "linux-aarch64";
#else
inline constexpr std::string_view kClaudeManifestPlatform = "linux-x64";
inline constexpr std::string_view kUpdateFeedPlatform = "linux-x86_64";
#endif

// The Claude Code program's file name inside a release.
inline constexpr std::string_view kClaudeBinaryName = "claude";

}  // namespace corvanel::platform
