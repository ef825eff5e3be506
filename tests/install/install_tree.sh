#!/usr/bin/env bash
# The install tree, installed into a scratch DESTDIR: stripped programs that run, a man page
# per command that renders, the example aliases file, Project1's desktop entry, bash completion
# that completes, and the service unit rated 2.5 or better by systemd-analyze.
# Usage: install_tree.sh BUILD_DIR
set -euo pipefail
build=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR=$dest cmake --install "$build" >/dev/null
root=$dest$prefix

for program in remotesql remotesql-full remotesql-worker Project1; do
  [ -x "$root/bin/$program" ] || fail "$program not installed"
  if grep -qE '\.symtab|\.debug_info' <<<"$(readelf -S "$root/bin/$program")"; then
    fail "$program is not stripped"
  fi
done
grep -q '^remotesql ' <<<"$("$root/bin/remotesql" --version)" || fail "the installed remotesql does not run"
# remotesql only asks and loads nothing of SQL or of the line editor; serve is handed over to
# remotesql-full beside it.
needed=$(readelf -d "$root/bin/remotesql" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in libQt6Sql libpq libsqlite3 libedit; do
  ! grep -q "^$lib" <<<"$needed" || fail "remotesql links $lib: $(tr '\n' ' ' <<<"$needed")"
done
grep -q 'statement-timeout' <<<"$("$root/bin/remotesql" help serve)" || fail "the installed remotesql does not hand serve over"
grep -q 'libedit' <<<"$(readelf -d "$root/bin/remotesql-full")" || fail "remotesql-full has no line editor"
grep -q '^Project1 ' <<<"$(env -u DISPLAY QT_QPA_PLATFORM=xcb "$root/bin/Project1" --version)" \
  || fail "the installed Project1 does not answer --version without a display"

for page in remotesql remotesql-serve remotesql-exec remotesql-sample remotesql-keygen Project1; do
  file=$root/share/man/man1/$page.1
  [ -s "$file" ] || fail "no man page $page.1"
  grep -q '^\.TH ' <<<"$(head -1 "$file")" || fail "$page.1 is no man page"
  grep -q '^\.SH EXAMPLES' "$file" || fail "$page.1 has no examples"
done
grep -q 'REMOTESQL_HOST' "$root/share/man/man1/remotesql-exec.1" || fail "remotesql-exec.1 lacks the environment"
grep -q 'statement\\-timeout' "$root/share/man/man1/remotesql-serve.1" || fail "remotesql-serve.1 lacks its options"
grep -q 'key\\-file' "$root/share/man/man1/remotesql-keygen.1" || fail "remotesql-keygen.1 does not say where the key goes"
if command -v man >/dev/null; then
  text=$(MANWIDTH=100 man -l "$root/share/man/man1/remotesql-exec.1" 2>&1)
  grep -q 'own transaction' <<<"$text" || fail "remotesql-exec.1 does not render: $text"
  grep -q -- '--format' <<<"$text" || fail "remotesql-exec.1 lost its dashes"
fi

grep -q '^\[sales\]' "$root/share/doc/remotesql/aliases.example.ini" || fail "no example aliases file"
desktop=$root/share/applications/remotesql-project1.desktop
grep -q '^Exec=Project1$' "$desktop" || fail "desktop entry without Exec"
grep -q '^Type=Application$' "$desktop" || fail "desktop entry without Type"

completion=$root/share/bash-completion/completions/remotesql
words=$(bash -c 'source "$1"; COMP_WORDS=(remotesql exec --fo); COMP_CWORD=2; _remotesql; echo "${COMPREPLY[*]}"' _ "$completion")
[ "$words" = "--format" ] || fail "completion of 'exec --fo' gave '$words'"
words=$(bash -c 'source "$1"; COMP_WORDS=(remotesql exec --format n); COMP_CWORD=3; _remotesql; echo "${COMPREPLY[*]}"' _ "$completion")
[ "$words" = "ndjson" ] || fail "completion of '--format n' gave '$words'"
words=$(bash -c 'source "$1"; COMP_WORDS=(remotesql s); COMP_CWORD=1; _remotesql; echo "${COMPREPLY[*]}"' _ "$completion")
[ "$words" = "serve sample" ] || fail "completion of 's' gave '$words'"
words=$(bash -c 'source "$1"; COMP_WORDS=(remotesql k); COMP_CWORD=1; _remotesql; echo "${COMPREPLY[*]}"' _ "$completion")
[ "$words" = "keygen" ] || fail "completion of 'k' gave '$words'"
words=$(bash -c 'source "$1"; COMP_WORDS=(remotesql db.lan --fo); COMP_CWORD=2; _remotesql; echo "${COMPREPLY[*]}"' _ "$completion")
[ "$words" = "--format" ] || fail "completion of 'HOST --fo' gave '$words'"
# Every option a command's help lists is completed.
for command in exec serve; do
  offered=$(bash -c 'source "$1"; COMP_WORDS=(remotesql "$2" -); COMP_CWORD=2; _remotesql; echo " ${COMPREPLY[*]} "' _ "$completion" "$command")
  for option in $("$root/bin/remotesql" help "$command" | grep -oE '^ +(-[a-zA-Z], )?--[a-z-]+' | grep -oE -- '--[a-z-]+'); do
    case $option in --help-all) continue ;; esac
    [[ $offered == *" $option "* ]] || fail "completion of '$command -' lacks $option"
  done
done

unit=$root/lib/systemd/system/remotesql.service
grep -q "^ExecStart=.*$prefix/bin/remotesql serve" "$unit" || fail "the unit does not start the installed program"
if command -v systemd-analyze >/dev/null; then
  exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze gave no rating"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' || fail "the unit is rated $exposure (over 2.5)"
  echo "unit exposure: $exposure"
fi
echo "install tree ok"
