#!/usr/bin/env bash
# Writes the manual page lbsyncd(8) from its template: the options section is
# made from what the built binary prints for -h, so it says what the binary
# does; the log records and failure modes are made from README.md's tables.
# Usage: manpage.sh LBSYNCD TEMPLATE README OUTPUT
set -euo pipefail
lbsyncd=$1 template=$2 readme=$3 output=$4

fail() { echo "manpage.sh: $*" >&2; exit 1; }

# The help text with an empty environment shows the built-in defaults.
help=$(env -i "$lbsyncd" -h 2>&1) || fail "$lbsyncd -h failed"
[[ $help == "Usage of "* ]] || fail "unexpected help output: $help"

# Each option's default comes from the variable named like the option in upper
# case with underscores. Checked here on every option whose help shows its
# default, by setting each variable to a value of its own.
probe_env=()
while read -r name; do
  var=$(tr 'a-z-' 'A-Z_' <<<"$name")
  probe_env+=("$var=probe-$var")
done < <(sed -n 's/^  -\([a-z-]*\) .*/\1/p' <<<"$help")
probed=$(env -i "${probe_env[@]}" "$lbsyncd" -h 2>&1) || fail "$lbsyncd -h failed"

awk_common='
function roff(s) {
  gsub(/\\/, "\\e", s)
  gsub(/-/, "\\-", s)
  return s
}
function line(s) {
  if (s ~ /^[.'"'"']/) s = "\\&" s
  print s
}'

options=$(awk "$awk_common"'
  /^  -/ { name = substr($1, 2); sub(/^  -[^ ]* /, ""); placeholder = $0; next }
  /^    \t/ {
    sub(/^    \t/, "")
    var = toupper(name); gsub(/-/, "_", var)
    print ".TP"
    print ".BI \\-" roff(name) " \" " roff(placeholder) "\""
    line(roff($0))
    print ".br"
    print "Environment variable: \\fB" var "\\fR."
  }
' <<<"$help")

# Every default the probe shows must be the probe value of that option's variable.
while IFS= read -r entry; do
  name=${entry%%	*}
  shown=${entry#*	}
  var=$(tr 'a-z-' 'A-Z_' <<<"$name")
  [[ $shown == "\"probe-$var\"" ]] || fail "option -$name does not take its default from $var (help shows $shown)"
done < <(awk '/^  -/ { name = substr($1, 2) } /^    \t.*\(default "/ { d = $0; sub(/.*\(default /, "", d); sub(/\)$/, "", d); print name "\t" d }' <<<"$probed")

# A README table as tagged paragraphs: the first cell is the tag, a second
# cell in parentheses after it when the table is the log table, the others the
# paragraph.
readme_table() {
  awk -v section="$1" -v level_column="$2" "$awk_common"'
    function cells(row, out,   n, i) {
      gsub(/\\\|/, "\001", row)
      sub(/^\|/, "", row); sub(/\|[ \t]*$/, "", row)
      n = split(row, out, "|")
      for (i = 1; i <= n; i++) {
        gsub(/\001/, "|", out[i])
        sub(/^[ \t]+/, "", out[i]); sub(/[ \t]+$/, "", out[i])
        out[i] = markup(roff(out[i]))
      }
      return n
    }
    function markup(s,   out) {
      gsub(/\*\*/, "`", s)
      out = ""
      while (match(s, /`[^`]*`/)) {
        out = out substr(s, 1, RSTART - 1) "\\fB" substr(s, RSTART + 1, RLENGTH - 2) "\\fR"
        s = substr(s, RSTART + RLENGTH)
      }
      return out s
    }
    /^## / { inside = ($0 == "## " section); rows = 0; next }
    inside && /^\|/ {
      if (++rows <= 2) next
      n = cells($0, c)
      print ".TP"
      tag = c[1]
      first = 2
      if (level_column) { tag = tag " (" c[2] ")"; first = 3 }
      line(tag)
      text = c[first]
      for (i = first + 1; i <= n; i++) {
        if (c[i] != "nothing") text = text ". What to do: " c[i]
      }
      line(text ~ /\.$/ ? text : text ".")
      found = 1
    }
    END { if (!found) { print "no table under ## " section > "/dev/stderr"; exit 1 } }
  ' "$readme"
}
log=$(readme_table Log 1) || fail "README.md has no log table"
failures=$(readme_table "Failure modes" 0) || fail "README.md has no failure-modes table"

# awk -v would read backslash escapes in the values: hand them over unchanged.
export options log failures
awk '
  $0 == "%OPTIONS%" { print ENVIRON["options"]; next }
  $0 == "%LOG%" { print ENVIRON["log"]; next }
  $0 == "%FAILURES%" { print ENVIRON["failures"]; next }
  { print }
' "$template" >"$output.tmp"
mv "$output.tmp" "$output"
