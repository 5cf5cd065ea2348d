#!/bin/sh
# sendmail for the harnesses: stores each message in $0's folder/mail/.
dir=$(dirname "$0")/mail
mkdir -p "$dir"
cat >"$dir/$(date +%s%N).$$.eml"
