#!/usr/bin/env bash
# bare_root.sh ARTEFACT LAB: runs the release artefact in a minimal root that holds only libc6 and the
# runtime library packages the artefact still loads, copied from this machine's installed packages (no
# -dev package, no compiler, no shell): --version, `routing test` with a state folder inside the root,
# and `login` against the lab's control plane, which runs outside the root on loopback. Needs root
# (chroot); the root and the lab's data are removed at the end.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "bare_root: needs root" >&2; exit 1; }
artefact=$(realpath "$1")
lab=$(realpath "$2")
work=$(mktemp -d)
root=$work/root
lab_pid=
cleanup() {
  [ -z "$lab_pid" ] || { kill "$lab_pid" 2>/dev/null; wait "$lab_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "bare_root: FAILED: $*" >&2
  exit 1
}

# The libraries the artefact loads: those it is linked against, and those it opens by name at run time
# (libcurl), with what they load in turn.
mapfile -t opened < <(strings "$artefact" | grep -xE 'lib[a-z0-9_+-]+\.so\.[0-9]+' | sort -u |
  while read -r soname; do ldconfig -p | awk -v n="$soname" '$1 == n && /x86-64/ && !found { print $NF; found = 1 }'; done)
mapfile -t libraries < <(for binary in "$artefact" "${opened[@]}"; do
  echo "$binary"
  ldd "$binary" | awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }'
done | sort -u | grep -vxF "$artefact")
# Their packages, libc6 among them. Merged /usr registers some files under /lib, some under /usr/lib.
mapfile -t runtime < <({
  echo libc6
  for library in "${libraries[@]}"; do
    for path in "$library" "$(realpath "$library")"; do
      case $path in /usr/*) echo "$path" "${path#/usr}" ;; *) echo "$path" "/usr$path" ;; esac
    done
  done | xargs dpkg -S 2>/dev/null | cut -d: -f1
} | sort -u)
for package in "${runtime[@]}"; do
  case $package in *-dev) fail "the artefact needs a -dev package: $package" ;; esac
done
[[ " ${runtime[*]} " == *" libcurl4 "* ]] || fail "libcurl4 is not among the packages: ${runtime[*]}"
# What the artefact carries inside must not be loaded from the system.
for bundled in libstdc++6 libgcc-s1 libsodium23 libc-ares2 libprotobuf32; do
  [[ " ${runtime[*]} " != *" $bundled "* ]] || fail "the artefact loads $bundled from the system"
done

# The root's layout is merged /usr like the host's: /lib, /lib64, /bin and /sbin point into /usr, so the
# packages' files land where the host has them.
mkdir -p "$root"/usr/{lib,lib64,bin,sbin} "$root"/{etc,tmp,dev,root}
for dir in lib lib64 bin sbin; do ln -s "usr/$dir" "$root/$dir"; done
dpkg -L "${runtime[@]}" | while read -r path; do
  if [ -L "$path" ] || { [ -e "$path" ] && [ ! -d "$path" ]; }; then echo "${path#/}"; fi
done | sort -u >"$work/files"
tar -C / --no-recursion -cf - -T "$work/files" | tar -C "$root" -xf -
cp "$artefact" "$root/usr/bin/tarnwick-linux-amd64"
echo 'root:x:0:0:root:/root:/usr/bin/tarnwick-linux-amd64' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"
mknod -m 0666 "$root/dev/null" c 1 3
mknod -m 0444 "$root/dev/urandom" c 1 9
chmod 1777 "$root/tmp"

# Nothing of a -dev package: no headers, no static archives, no unversioned link-time names.
dev=$(find "$root" \( -name '*.h' -o -name '*.a' -o -name '*.pc' -o \( -name 'lib*.so' -type l \) \) -print)
[ -z "$dev" ] || fail "development files in the root: $dev"

chroot=$(command -v chroot)
in_root() { env -i HOME=/root PATH=/usr/bin TARNWICK_STATE_DIR=/root/state "$chroot" "$root" /usr/bin/tarnwick-linux-amd64 "$@"; }

version=$(in_root --version) || fail "--version failed in the root"
[ "$version" = "$("$artefact" --version)" ] || fail "--version printed $version"

# A pack whose rules need the rule-set data built into the program, copied to the state folder on first use.
in_root routing pack china-split on >/dev/null || fail "routing pack failed in the root"
routed=$(in_root routing test baidu.com) || fail "routing test failed in the root"
[ "$routed" = "baidu.com → direct"$'\n'"  matched pack china-split: geosite:cn" ] || fail "routing test printed: $routed"
[ -s "$root/root/state/rulesets/geosite-cn.srs" ] || fail "routing test installed no rule-set files in the state folder"

# The lab's control plane on loopback, outside the root; its CA certificate is copied in.
mkdir "$work/lab"
coproc LAB { exec "$lab" control serve --data "$work/lab/data" 2>"$work/lab/log"; }
lab_pid=$LAB_PID
read -r -t 20 ready <&"${LAB[0]}" || fail "the lab control plane did not start: $(cat "$work/lab/log")"
url=${ready#control listening on }
[ "$url" != "$ready" ] || fail "the lab printed: $ready"
cp "$work/lab/data/ca.pem" "$root/etc/lab-ca.pem"
invite=$("$lab" control invite --data "$work/lab/data")
email=bare@example.test

# The code is typed once the lab has mailed it, as a user would.
mkfifo "$work/typed"
env -i HOME=/root PATH=/usr/bin TARNWICK_STATE_DIR=/root/state SSL_CERT_FILE=/etc/lab-ca.pem TARNWICK_CONTROL_URL="$url" \
  "$chroot" "$root" /usr/bin/tarnwick-linux-amd64 login --email "$email" --invite "$invite" \
  <"$work/typed" >"$work/login.out" 2>"$work/login.err" &
login_pid=$!
exec 3>"$work/typed"
code=
for _ in $(seq 200); do
  code=$("$lab" control mailbox --data "$work/lab/data" "$email" 2>/dev/null) && break
  sleep 0.05
done
[ -n "$code" ] || { exec 3>&-; wait "$login_pid" || true; fail "no login code was mailed: $(cat "$work/login.err")"; }
echo "$code" >&3
exec 3>&-
wait "$login_pid" || fail "login failed in the root: $(cat "$work/login.err")"
grep -q "welcome" "$work/login.out" || fail "login printed: $(cat "$work/login.out")"
[ -s "$root/root/state/session.json" ] || fail "login saved no session"
echo "bare_root: --version, routing test and login ran in a root of ${#runtime[@]} runtime packages (${runtime[*]})"
