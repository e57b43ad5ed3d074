#!/usr/bin/env bash
# Fetches Debian's zlib source package into DEST and unpacks it there.
# The version and the SHA-256 of the upstream tarball are pinned; a second run
# with the tree already unpacked does nothing.
set -euo pipefail

version="1:1.2.13.dfsg-1"
tarball="zlib_1.2.13.dfsg.orig.tar.bz2"
sha256="71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1"

dest=${1:?usage: fetch-zlib.sh DEST}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
[ -f "$dest/src/inflate.c" ] && [ -f "$dest/.complete" ] && exit 0

apt_dir="$dest/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/sources" "$apt_dir/download"
cat > "$apt_dir/sources/zlib-src.sources" <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources"
          -o "Dir::State::Lists=$apt_dir/lists" -o APT::Sandbox::User=root)

if [ ! -f "$apt_dir/download/$tarball" ]; then
  apt-get "${apt_opts[@]}" -qq update
  (cd "$apt_dir/download" && apt-get "${apt_opts[@]}" -qq source --download-only "zlib=$version")
fi
echo "$sha256  $apt_dir/download/$tarball" | sha256sum -c --quiet -

rm -rf "$dest/src" "$dest/unpack"
mkdir -p "$dest/unpack"
tar -xjf "$apt_dir/download/$tarball" -C "$dest/unpack"
mv "$dest/unpack"/zlib-* "$dest/src"
rmdir "$dest/unpack"
touch "$dest/.complete"
