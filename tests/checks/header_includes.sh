#!/usr/bin/env bash
# Asio, Beast and nlohmann stay out of the headers outside src/net/ and src/base/async/: a
# header there may include Asio's awaitable and executor only, base/json.h nlohmann; the five
# headers named below the IP address and TCP types they declare with (ARCHITECTURE.md).
set -euo pipefail
root="${1:?usage: header_includes.sh <source folder>}"
cd "$root/src"
allowed=(
  "base/json.h:<nlohmann/json.hpp>"
  "base/json.h:<nlohmann/json_fwd.hpp>"
  "api/core.h:<boost/asio/ip/tcp.hpp>"
  "api/remote/policy.h:<boost/asio/ip/address.hpp>"
  "api/remote/policy.h:<boost/asio/ip/tcp.hpp>"
  "api/remote/auth.h:<boost/asio/ip/address.hpp>"
  "api/remote/callback_listener.h:<boost/asio/ip/tcp.hpp>"
  "tools/web/guard.h:<boost/asio/ip/address.hpp>"
)
failed=0
while IFS= read -r hit; do
  file="${hit%%:*}"
  header=$(sed -E 's/^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*//; s/[[:space:]].*//' <<<"$hit")
  case "$file" in net/*|base/async/*) continue ;; esac
  case "$header" in "<boost/asio/awaitable.hpp>"|"<boost/asio/any_io_executor.hpp>") continue ;; esac
  ok=0
  for entry in "${allowed[@]}"; do [ "$entry" = "$file:$header" ] && ok=1; done
  if [ "$ok" = 0 ]; then
    echo "src/$file includes $header"
    failed=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(boost/(asio|beast)|nlohmann)' --include='*.h' --include='*.hpp' . | sed 's|^\./||' || true)
exit $failed
