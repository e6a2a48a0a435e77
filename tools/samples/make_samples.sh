#!/usr/bin/env bash
# Makes the demo's sample documents from the flat ODF sources beside this script:
#   make_samples.sh <output folder>
# Each source becomes its own ODF file and its Microsoft Office counterpart; the text
# document also becomes a PDF. Uses LibreOffice's command line with a private profile.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: make_samples.sh <output folder>}
mkdir -p "$out"
soffice=$(command -v soffice || command -v libreoffice || echo /usr/lib/libreoffice/program/soffice)
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
convert() {  # source, target extension[:filter]
    "$soffice" -env:UserInstallation="file://$profile" --headless --norestore \
        --convert-to "$2" --outdir "$out" "$1" >/dev/null 2>&1
}
convert "$here/field-notes.fodt" docx
convert "$here/field-notes.fodt" odt
convert "$here/field-notes.fodt" pdf
convert "$here/harvest-budget.fods" xlsx
convert "$here/harvest-budget.fods" ods
convert "$here/season-review.fodp" pptx
convert "$here/season-review.fodp" odp
ls "$out"
