# Shared by scripts/run and scripts/test: configure and build one build tree.
# ccache: paths below the checkout are hashed relative to it, so every clone shares hits;
# precompiled headers need the time and define sloppiness.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

# usage: configure_tree <build dir> <build type> [extra cmake args...]
configure_tree() {
  local dir=$1 type=$2
  shift 2
  local gen=()
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
  fi
  cmake -S "$ROOT" -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
}

# usage: build_tree <build dir> <build type> [extra cmake args...]
build_tree() {
  configure_tree "$@"
  cmake --build "$1" -j "$(nproc)"
}
