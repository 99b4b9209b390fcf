# Sourced by the set-up scripts: Debian packages installed when missing, and
# apt-get that waits for another package job to finish instead of failing.
#
#   install_missing WHO PACKAGE...  installs the missing ones quietly (root
#                                   only; WHO names the caller in messages)
#   apt_get ARGS...                 apt-get ARGS, waiting for its locks
#
# apt-get waits for dpkg's lock itself (DPkg::Lock::Timeout) but fails at
# once on the lists and archives locks that another "apt-get update" or
# download holds; those failures are retried until the same deadline.
QOR_APT_LOCK_WAIT=${QOR_APT_LOCK_WAIT:-900}

apt_get() {
  local deadline=$((SECONDS + QOR_APT_LOCK_WAIT)) err rc
  while :; do
    rc=0
    { err=$(DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$QOR_APT_LOCK_WAIT" "$@" 2>&1 >&3 3>&-) \
        || rc=$?; } 3>&1
    if [ "$rc" -ne 0 ] && [ "$SECONDS" -lt "$deadline" ] && grep -q "Could not get lock" <<<"$err"; then
      sleep 5
      continue
    fi
    [ -z "$err" ] || printf '%s\n' "$err" >&2
    return "$rc"
  done
}

install_missing() {
  local who=$1 p installed missing=()
  shift
  installed=" $(dpkg-query -W -f='${Package}:${Status} ' "$@" 2>/dev/null | sed 's/:install ok installed//g' || true) "
  for p; do
    [[ $installed == *" $p "* ]] || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$who: missing packages (run as root to install): ${missing[*]}" >&2
    return 1
  fi
  apt_get update -qq >/dev/null
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
