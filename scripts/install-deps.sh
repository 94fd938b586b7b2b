#!/usr/bin/env bash
# Installs the Debian packages of the named groups (scripts/packages/<group>.txt; default:
# build). Safe to run again: apt-get runs only when something is missing.
set -euo pipefail
cd "$(dirname "$0")/packages"

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build)

missing=()
for group in "${groups[@]}"; do
  while read -r package; do
    case "$package" in ''|'#'*) continue ;; esac
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done < "$group.txt"
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
