# Sourced by the scripts that build a thing once for the VM tests (kernels, a module, a
# root file system) and keep it in ${XDG_CACHE_HOME:-$HOME/.cache}/flowmeters/KIND/KEY,
# outside any checkout. A build holds KEY's lock, so runs side by side build it once, and
# lands by one rename, so a killed build leaves only a scratch directory, which the next
# build removes.
#
# cache_open KIND KEY PRINT FILE...: when KEY's entry holds every FILE, prints the entry
#   (or PRINT within it) and exits the script with 0. Otherwise waits for KEY's lock
#   (descriptor 9, held until exit), checks once more, and sets cache, entry and scratch:
#   a new directory, removed at exit, in which the build puts together scratch/entry.
# cache_land PRINT: syncs scratch/entry, renames it to the entry and prints PRINT in it.

cache_has() {
  local file
  for file in "$@"; do [ -f "$entry/$file" ] || return 1; done
}

cache_open() {
  local kind=$1 key=$2 print=$3
  shift 3
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/flowmeters/$kind
  entry=$cache/$key
  if cache_has "$@"; then
    echo "$entry${print:+/$print}"
    exit 0
  fi
  mkdir -p "$cache"
  exec 9>"$cache/$key.lock"
  flock 9
  if cache_has "$@"; then # built by whoever held the lock before us
    echo "$entry${print:+/$print}"
    exit 0
  fi
  rm -rf "$cache/$key".build.* # left by a build that was killed; none runs, we hold the lock
  scratch=$cache/$key.build.$$
  mkdir -p "$scratch/entry"
  trap 'rm -rf "$scratch"' EXIT
}

cache_land() {
  sync "$scratch/entry" "$scratch/entry"/*
  mv -T "$scratch/entry" "$entry"
  rm -rf "$scratch"
  echo "$entry${1:+/$1}"
}
