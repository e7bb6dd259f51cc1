#!/bin/sh
# Makes symbolic links for the file-probe test inside the Wine prefix, from
# the Unix side: Wine's CreateSymbolicLinkW reports success and makes none.
# usage: make_links.sh PREFIX
set -eu
folder="$1/drive_c/launcher-links"
rm -rf "$folder"
mkdir -p "$folder/directory"
printf 'x' > "$folder/target.exe"
ln -s target.exe "$folder/file-link.exe"
ln -s directory "$folder/directory-link.exe"
ln -s missing.exe "$folder/dangling-link.exe"
