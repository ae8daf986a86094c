#!/usr/bin/env bash
# install_remove.sh PACKAGE.deb: installs the package with apt as a user would, checks the installed
# program, its manual page and its completion scripts, purges it, and checks that every path it
# installed is gone (directories it shares with others excepted) and that the machine's set of
# packages is what it was before. Needs root; refuses to run where tarnwick is already installed.
set -euo pipefail
export LC_ALL=C
[ "$(id -u)" -eq 0 ] || { echo "install_remove: needs root" >&2; exit 1; }
deb=$(realpath "$1")
if dpkg-query -W -f='${Status}' tarnwick 2>/dev/null | grep -q 'install ok installed'; then
  echo "install_remove: tarnwick is installed on this machine already; leaving it alone" >&2
  exit 1
fi

work=$(mktemp -d)
export DEBIAN_FRONTEND=noninteractive
packages() { dpkg-query -W -f='${Package}:${Architecture} ${Version} ${Status}\n' | grep ' installed$' | sort; }
# Whatever happens, the package and anything apt brought in for it go again.
cleanup() {
  if dpkg-query -W -f='${Status}' tarnwick 2>/dev/null | grep -q 'installed'; then
    apt-get purge -y -qq tarnwick >/dev/null || true
  fi
  if [ -f "$work/before" ]; then
    packages | cut -d' ' -f1 | comm -13 <(cut -d' ' -f1 "$work/before") - | xargs -r apt-get purge -y -qq >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "install_remove: FAILED: $*" >&2
  exit 1
}

packages >"$work/before"
# Which of the package's paths the machine has before it is installed (directories like /usr/bin).
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort >"$work/contents"
while read -r path; do [ -e "$path" ] && echo "$path"; done <"$work/contents" >"$work/existed"

# apt reads the file as its unprivileged user, so it gets a copy that user can read.
install -m 0644 "$deb" "$work/tarnwick.deb"
chmod 0755 "$work"
apt-get install -y -qq "$work/tarnwick.deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install"; }
dpkg -L tarnwick | grep -vx '/\.' | sort >"$work/installed"

version=$(dpkg-deb -f "$deb" Version)
[ "$(command -v tarnwick)" = /usr/bin/tarnwick ] || fail "tarnwick is not /usr/bin/tarnwick on PATH"
[ "$(tarnwick --version)" = "tarnwick version ${version%-*}" ] || fail "tarnwick --version printed $(tarnwick --version)"
[ "$(man -w tarnwick)" = /usr/share/man/man1/tarnwick.1.gz ] || fail "man -w tarnwick found $(man -w tarnwick 2>&1)"
man tarnwick 2>/dev/null | grep -q 'routing test' || fail "man tarnwick does not show the routing test command"

# The bash script registers its function, and that function completes a word through the program.
completed=$(bash -c '
  source /usr/share/bash-completion/completions/tarnwick
  registered=$(complete -p tarnwick) || exit 1
  fn=${registered#*-F }; fn=${fn%% *}
  COMP_WORDS=(tarnwick rout); COMP_CWORD=1; COMP_LINE="tarnwick rout"; COMP_POINT=${#COMP_LINE}
  "$fn" tarnwick rout tarnwick
  printf "%s\n" "${COMPREPLY[@]}"')
[ "$completed" = routing ] || fail "bash completes \"tarnwick rout\" as \"$completed\", not routing"
zsh -n /usr/share/zsh/vendor-completions/_tarnwick || fail "the zsh script does not parse"
fish -n /usr/share/fish/vendor_completions.d/tarnwick.fish || fail "the fish script does not parse"
[ -f /usr/share/doc/tarnwick/copyright ] || fail "no copyright file"

apt-get purge -y -qq tarnwick >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get purge"; }
left=0
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    grep -qxF "$path" "$work/existed" || { echo "install_remove: left behind: $path" >&2; left=1; }
  fi
done <"$work/installed"
((left == 0)) || fail "the purge left files behind"
# apt may have brought dependencies in; cleanup purges them, and the set must then be the same.
cleanup_check=$(packages | cut -d' ' -f1 | comm -13 <(cut -d' ' -f1 "$work/before") -)
[ -z "$cleanup_check" ] || apt-get purge -y -qq $cleanup_check >/dev/null
diff -u "$work/before" <(packages) >&2 || fail "the machine's packages differ from before"
echo "install_remove: installed, checked and purged $(basename "$deb"); nothing left"
