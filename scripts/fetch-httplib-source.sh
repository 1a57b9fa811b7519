#!/usr/bin/env bash
# Prints the path of cpp-httplib's single-header form (declarations and
# implementation), fetching it first if needed.
#
#   scripts/fetch-httplib-source.sh DIR
#
# Debian's libcpp-httplib-dev ships the header split from its implementation,
# which is compiled into a shared library for the host only; the router build
# links statically for aarch64, so it compiles the header-only form instead.
# That form comes from Debian's source package of the installed version (with
# Debian's patches applied), fetched with apt-get through a private source
# list made from this machine's own package sources, so the system's apt
# configuration is left alone.
set -euo pipefail

# Absolute: apt takes relative paths in its Dir options as relative to /etc/apt.
mkdir -p "$1"
dir=$(cd "$1" && pwd)
version=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev)
header=$dir/cpp-httplib-$version/httplib.h
if [ -s "$header" ]; then
  echo "$header"
  exit 0
fi

apt_dir=$dir/apt
rm -rf "$apt_dir" "$dir/cpp-httplib-$version"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$dir/cpp-httplib-$version"
# The machine's binary package sources, as source package sources.
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$apt_dir/sources.list.d/host.list"
fi
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_opts[@]}" -qq update >&2
(
  cd "$dir/cpp-httplib-$version"
  apt-get "${apt_opts[@]}" -qq source "cpp-httplib=$version" >&2
)
found=$(find "$dir/cpp-httplib-$version" -mindepth 2 -maxdepth 2 -name httplib.h | head -n 1)
if [ -z "$found" ] || ! grep -q 'inline' "$found"; then
  echo "fetch-httplib-source: no header-only httplib.h in the source package" >&2
  exit 1
fi
cp "$found" "$header"
rm -rf "$apt_dir"
echo "$header"
