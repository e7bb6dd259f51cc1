#!/bin/sh
# Two clean builds of the same sources, from two different source folders
# into two different build folders, must give byte-identical executables.
# usage: reproducible_build_test.sh SOURCE_DIR WORK_DIR
set -eu
source_dir=$1
work=$2
rm -rf "$work"
mkdir -p "$work/another source folder"
# A copy of the sources elsewhere, so that no path of the first build can
# hide in the second.
(cd "$source_dir" && tar --exclude=./build --exclude=./.git -cf - .) |
  (cd "$work/another source folder" && tar -xf -)

build() {
  cmake -S "$1" -B "$2" -G Ninja --toolchain "$1/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$2" --target launcher >/dev/null
  sha256sum < "$(cat "$2/launcher-path.txt")" | cut -d' ' -f1
}
first=$(build "$source_dir" "$work/one")
second=$(build "$work/another source folder" "$work/build two, elsewhere")
echo "first:  $first"
echo "second: $second"
if [ "$first" != "$second" ]; then
  echo "FAIL: the two builds differ"
  exit 1
fi
rm -rf "$work"
echo "PASS: identical"
