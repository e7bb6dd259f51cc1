#!/bin/sh
# Two clean builds of one commit, from two different source folders into two
# different build folders, must give byte-identical executables and release
# evidence: no folder of the build machine and no time of the build in
# either (the SBOM's one time is the commit's).
# usage: reproducible_build_test.sh SOURCE_DIR WORK_DIR
set -eu
source_dir=$1
work=$2
rm -rf "$work"
mkdir -p "$work/repository"
# The sources as they stand, committed once, then cloned into two places:
# one commit, so that both builds name the same one.
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 sh -c 'for f; do [ -f "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -cf -) | (cd "$work/repository" && tar -xf -)
(cd "$work/repository" && git init -q && git add -A &&
  GIT_AUTHOR_DATE=@1700000000 GIT_COMMITTER_DATE=@1700000000 \
  git -c user.name=T -c user.email=t@example.invalid commit -q -m snapshot)
git clone -q "$work/repository" "$work/one"
git clone -q "$work/repository" "$work/another source folder"

build() {
  cmake -S "$1" -B "$2" -G Ninja --toolchain "$1/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$2" --target launcher _site_launcher_evidence >/dev/null
  {
    sha256sum < "$(cat "$2/launcher-path.txt")" | cut -d' ' -f1
    for name in provenance.intoto.json sbom.cdx.json SHA256SUMS; do
      echo "$name $(sha256sum < "$2/release/$name" | cut -d' ' -f1)"
    done
  }
}
first=$(build "$work/one" "$work/build one")
second=$(build "$work/another source folder" "$work/build two, elsewhere")
echo "first:
$first"
echo "second:
$second"
if [ "$first" != "$second" ]; then
  echo "FAIL: the two builds differ"
  exit 1
fi
# Linked at the commit's time, not at 0 (which scanners flag) nor now; and at
# SOURCE_DATE_EPOCH's when the release sets it.
linked=$(/usr/bin/python3 -c 'import struct, sys
data = open(sys.argv[1], "rb").read()
print(struct.unpack_from("<I", data, struct.unpack_from("<I", data, 0x3C)[0] + 8)[0])' \
  "$(cat "$work/build one/launcher-path.txt")")
if [ "$linked" != 1700000000 ]; then
  echo "FAIL: the image's link timestamp is $linked, not the commit's 1700000000"
  exit 1
fi
SOURCE_DATE_EPOCH=1750000000 cmake -S "$work/one" -B "$work/dated" -G Ninja \
  --toolchain "$work/one/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF >/dev/null
if ! grep -q -- "-timestamp:1750000000" "$work/dated/build.ninja"; then
  echo "FAIL: SOURCE_DATE_EPOCH does not give the link timestamp"
  exit 1
fi
rm -rf "$work"
echo "PASS: identical"
