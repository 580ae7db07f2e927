# Sourced by the build scripts: the compiler cache lives outside the clone,
# so a fresh clone (CI) reuses what an earlier build on this machine compiled.
: "${VELKET_CACHE:=/var/cache/velket}"
if [ ! -w "$(dirname "$VELKET_CACHE")" ] && [ ! -w "$VELKET_CACHE" ]; then
  VELKET_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/velket"
fi
mkdir -p "$VELKET_CACHE"
export VELKET_CACHE
export CCACHE_DIR="${CCACHE_DIR:-$VELKET_CACHE/ccache}"
export CCACHE_BASEDIR="$(pwd)"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
