#!/usr/bin/env bash
# Formats the C and C++ sources with the repository's .clang-format, or with
# --check lists what is not formatted and fails (the test command runs that).
# A table that must keep its shape sits between `// clang-format off` and `on`.
set -euo pipefail
cd "$(dirname "$0")/.."

# One version for everyone: another clang-format formats some constructs differently.
fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ]; then
  echo "format.sh: no clang-format (scripts/deps.sh installs it)" >&2
  exit 2
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
else
  mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' \
    -o -name '*.h' -o -name '*.hpp' \) -print | sed 's|^\./||' | sort)
fi

case "${1:-}" in
  --check)
    if ! out=$(printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P 4 "$fmt" --dry-run --Werror 2>&1); then
      printf '%s\n' "$out" | grep -E '^[^ ].*: error:' | cut -d: -f1 | sort -u | sed 's/^/not formatted: /' >&2
      echo "format.sh: run scripts/format.sh to format them" >&2
      exit 1
    fi
    ;;
  "")
    printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P 4 "$fmt" -i
    ;;
  *)
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac
