#!/usr/bin/env bash
# The call SDK is embedded only with its pinned SHA-512: configuring with a changed copy
# fails, and a copy changed after configuring fails the build.
#   voice-sdk-pin.sh <source dir> <cmake> <the pinned SDK file>
# Works on copies in a temporary folder; the SDK file itself is only read.
set -euo pipefail
source_dir=$1
cmake=$2
sdk=$3
if [ ! -f "$sdk" ]; then
  echo "no call SDK at $sdk (scripts/setup fetches it)"
  exit 77
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/talvenor-sdk-pin.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cp "$sdk" "$dir/twilio.min.js"
chmod u+w "$dir/twilio.min.js"
project="$source_dir/tests/webpage/voice-sdk-pin"
fail() { echo "FAIL: $*" >&2; exit 1; }
# CMake wraps its messages; read them as one line.
says_pin() { tr -s ' \n' '  ' < "$1" | grep -q "does not match its pinned SHA-512"; }
configure() { "$cmake" -S "$project" -B "$1" -G Ninja -DTALVENOR_SOURCE_DIR="$source_dir" -DTALVENOR_VOICE_SDK_JS="$2"; }

# The pinned file configures and builds; what the build embeds is that file.
configure "$dir/good" "$dir/twilio.min.js" > "$dir/good.log" 2>&1 || { cat "$dir/good.log"; fail "the pinned SDK did not configure"; }
"$cmake" --build "$dir/good" --target talvenor_voice_sdk_checked > "$dir/build.log" 2>&1 \
  || { cat "$dir/build.log"; fail "the pinned SDK did not build"; }
cmp "$sdk" "$dir/good/webpage/voicesdk/twilio.min.js" || fail "the checked copy differs from the SDK"

# One byte changed after configuring: the next build refuses it and keeps no copy.
printf 'x' >> "$dir/twilio.min.js"
if "$cmake" --build "$dir/good" --target talvenor_voice_sdk_checked > "$dir/changed-build.log" 2>&1; then
  fail "a changed SDK was built"
fi
says_pin "$dir/changed-build.log" || { cat "$dir/changed-build.log"; fail "no word of the SHA-512"; }
[ ! -e "$dir/good/webpage/voicesdk/twilio.min.js" ] || fail "the refused build left a copy to embed"

# Configuring with the changed file fails at once.
if configure "$dir/changed" "$dir/twilio.min.js" > "$dir/changed.log" 2>&1; then
  fail "a changed SDK configured"
fi
says_pin "$dir/changed.log" || { cat "$dir/changed.log"; fail "no word of the SHA-512"; }
echo "the pin holds at configure and at build time"
