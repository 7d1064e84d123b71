#!/usr/bin/env bash
# The activation service dcomd as installed:
#   deb     the Debian package made by cpack, installed with `dpkg --root` into a throwaway root
#           (the maintainer scripts run there without a chroot, as for any DPKG_ROOT
#           installation): the service's user, its users file and registry with their owners and
#           modes, the configuration as a conffile, the unit's paths and hardening (and
#           `systemd-analyze verify` where systemd is installed), the licence and the copyright
#           file; `korva-setup --service` registers the simulation server as the service's user;
#           the installed dcomd starts as that user from the packaged configuration; purging
#           removes the users file and the registry.
#   prefix  `cmake --install` into a temporary prefix: the unit and the configuration name that
#           prefix, and the documents are there.
# Needs root (owners, another user), as the CI runs. Usage: service_package_test.sh deb|prefix BUILD
set -euo pipefail
mode=${1:?mode} build=$(cd "${2:?build folder}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/korva-service.XXXXXX")
service_pid=
cleanup() {
  [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root to check owners and to run as another user"; exit 0; }
# The service's user must reach the installed programs.
chmod 0755 "$work"
user=korva-dcomd
doc=usr/share/doc/virelon-dravik

# The unit names `prefix`'s programs and configuration, runs as the service's user and is
# hardened.
check_unit() {
  local unit=$1 prefix=$2 etc=$3
  [ -f "$unit" ] || fail "no unit $unit"
  grep -qx "ExecStart=$prefix/bin/dcomd --foreground --config $etc/korva/dcomd.conf" "$unit" ||
    fail "the unit's ExecStart names other paths: $(grep ExecStart "$unit")"
  for line in "User=$user" "Group=$user" "AmbientCapabilities=CAP_NET_BIND_SERVICE" \
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE" "NoNewPrivileges=yes" "ProtectSystem=strict" \
    "PrivateTmp=yes" "MemoryMax=2G" "TasksMax=1024"; do
    grep -qx "$line" "$unit" || fail "the unit lacks $line"
  done
  grep -q "^Documentation=file:$prefix/share/doc/virelon-dravik/remote.md" "$unit" ||
    fail "the unit's documentation is not the installed remote.md: $(grep Documentation "$unit")"
  ! grep -q '@' "$unit" || fail "the unit keeps a placeholder: $(grep '@' "$unit")"
}

case $mode in
  prefix)
    prefix=$work/root/usr/local
    cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
      { cat "$work/install.log"; fail "cmake --install failed"; }
    check_unit "$prefix/lib/systemd/system/dcomd.service" "$prefix" "$prefix/etc"
    conf=$prefix/etc/korva/dcomd.conf
    [ -f "$conf" ] || fail "no configuration in $prefix/etc/korva"
    grep -qx "registry = $prefix/var/lib/korva/registry" "$conf" ||
      fail "the configuration names another registry: $(grep registry "$conf")"
    for f in remote.md rpc-security.md LICENSE copyright README.md; do
      [ -f "$prefix/share/doc/virelon-dravik/$f" ] || fail "$f is not installed in share/doc"
    done
    echo "the service installed under a prefix names it"
    exit 0 ;;
  deb) ;;
  *) fail "unknown mode $mode" ;;
esac

cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/package/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}

# The control files: the conffile, the maintainer scripts, useradd's package.
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/korva/dcomd.conf ] ||
  fail "the conffiles are not the configuration: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script is not a shell script"
done
[[ $(dpkg-deb -f "$deb" Depends) == *passwd* ]] || fail "the package does not depend on passwd"

# A throwaway root with an empty package database and the system's own accounts only.
root=$work/root
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log" \
  "$root/tmp"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
for table in passwd group shadow gshadow; do
  grep '^root:' "/etc/$table" >"$root/etc/$table" || true
done
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
[ -f /etc/login.defs ] && cp /etc/login.defs "$root/etc/"
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log="$work/dpkg.log" "$@"
}
dpkg_root -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i failed"; }

# The service's user: a system account without a login.
entry=$(grep "^$user:" "$root/etc/passwd") || fail "the package made no user $user"
uid=$(cut -d: -f3 <<<"$entry") gid=$(cut -d: -f4 <<<"$entry")
[ "$uid" -lt 1000 ] && [ "$uid" -gt 0 ] || fail "$user is not a system user: $entry"
[ "$(cut -d: -f7 <<<"$entry")" = /usr/sbin/nologin ] || fail "$user may log in: $entry"
grep -q "^$user:" "$root/etc/group" || fail "the package made no group $user"

# Files, owners and modes.
expect() {
  local path=$1 want=$2 got
  [ -e "$root$path" ] || fail "$path is not installed"
  got=$(stat -c '%u:%g %a %F' "$root$path")
  [ "$got" = "$want" ] || fail "$path is $got, not $want"
}
expect /etc/korva/dcomd.conf "0:0 644 regular file"
expect /etc/korva/users "$uid:$gid 600 regular empty file"
expect /var/lib/korva/registry "$uid:$gid 750 directory"
expect /usr/bin/dcomd "0:0 755 regular file"
expect /usr/bin/dcomd-surrogate "0:0 755 regular file"
check_unit "$root/usr/lib/systemd/system/dcomd.service" /usr /etc
conf=$root/etc/korva/dcomd.conf
for line in "users = /etc/korva/users" "registry = /var/lib/korva/registry"; do
  grep -qx "$line" "$conf" || fail "the configuration lacks \"$line\""
done
[ "$(grep -c '^#' "$conf")" -gt 20 ] || fail "the configuration is not commented"
dpkg-query --root="$root" -s virelon-dravik | grep -q '^ /etc/korva/dcomd.conf [0-9a-f]\{32\}$' ||
  fail "dpkg does not keep the configuration as a conffile"

# The documents, the licence, and the copyright file in Debian's machine-readable format naming
# each dependency's licence.
for f in remote.md rpc-security.md LICENSE README.md; do
  [ -f "$root/$doc/$f" ] || fail "$doc/$f is not installed"
done
grep -q 'Apache License' "$root/$doc/LICENSE" || fail "LICENSE is not the Apache License"
copyright=$root/$doc/copyright
head -n 1 "$copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in Debian's machine-readable format"
for text in 'License: Apache-2.0' 'Qt 6' 'LGPL-3' 'gss-ntlmssp' 'OpenSSL 3' 'SQLite' \
  'public domain' 'Files: \*'; do
  grep -q "$text" "$copyright" || fail "copyright does not name $text"
done

# systemd's own reading of the unit, in the root (which gets the system's units it refers to).
if command -v systemd-analyze >/dev/null && [ -d /usr/lib/systemd/system ]; then
  cp -rn /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
  verify=$(cd "$work" && systemd-analyze verify --root="$root" \
    "$root/usr/lib/systemd/system/dcomd.service" 2>&1) || fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify complains: $verify"
fi

# korva-setup --service registers the servers in the service's registry as its user. The packaged
# configuration names paths of this system; the test's copy names the root's, and loopback.
test_conf=$work/dcomd.conf
sed -e "s|/var/lib/korva|$root/var/lib/korva|; s|= /etc/korva/users|= $root/etc/korva/users|" \
  -e 's|^listen = .*|listen = 127.0.0.1:0|' "$conf" >"$test_conf"
chmod 0644 "$test_conf"
setup=$("$root/usr/bin/korva-setup" --service --config "$test_conf" 2>&1) ||
  fail "korva-setup --service failed: $setup"
[ "$(stat -c %u "$root/var/lib/korva/registry/registry.db")" = "$uid" ] ||
  fail "the registry was not written as $user"
opcsim='{E3DB549F-4B85-4653-A139-B5EAD52307B5}'
registered=$(setpriv --reuid="$uid" --regid="$gid" --clear-groups \
  env KORVA_REGISTRY="$root/var/lib/korva/registry" "$root/usr/bin/reg" query \
  "HKCR\\AppID\\$opcsim" 2>&1) || fail "the simulation server is not registered: $registered"
grep -q 'RemoteActivation' <<<"$registered" ||
  fail "the simulation server is not registered for other machines: $registered"

# The installed service starts as its user from the packaged files (empty users file: a warning).
setpriv --reuid="$uid" --regid="$gid" --clear-groups \
  "$root/usr/bin/dcomd" --foreground --config "$test_conf" >"$work/dcomd.log" 2>&1 &
service_pid=$!
for _ in $(seq 200); do
  grep -q 'listening on 127.0.0.1:' "$work/dcomd.log" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'listening on 127.0.0.1:' "$work/dcomd.log" ||
  fail "the installed dcomd did not start as $user: $(cat "$work/dcomd.log")"
grep -q 'names no account yet' "$work/dcomd.log" ||
  fail "the empty users file was not reported: $(cat "$work/dcomd.log")"
kill "$service_pid"
wait "$service_pid" || true
service_pid=

# Purging removes what the service kept; the user stays (Debian leaves system users).
dpkg_root --purge virelon-dravik >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge failed"; }
for gone in /etc/korva/users /etc/korva/dcomd.conf /var/lib/korva/registry /usr/bin/dcomd; do
  [ ! -e "$root$gone" ] || fail "$gone is left after purging"
done
echo "the service's package installs, starts as $user and purges cleanly"
