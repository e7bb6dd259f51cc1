#!/bin/sh
# Makes symbolic links for the file-probe test inside the Wine prefix, from
# the Unix side: Wine's CreateSymbolicLinkW reports success and makes none.
# usage: make_links.sh PREFIX
set -eu
folder="$1/drive_c/launcher-links"
rm -rf "$folder"
mkdir -p "$folder/directory"
printf 'x' > "$folder/target.bin"
ln -s target.bin "$folder/file-link"
ln -s directory "$folder/directory-link"
ln -s missing.bin "$folder/dangling-link"
