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

# The Windows libraries (MinGW-w64 builds of Qt, GDAL, curl...), packed beside the checkout; CI
# clones the repository so that ../shared lies next to it. MIRELO_WIN_SDK names another archive.
MIRELO_WIN_SDK=${MIRELO_WIN_SDK:-$ROOT/../shared/win-sdk/sdk.tar.xz}

# usage: unpack_win_sdk <folder>: unpacks the archive into <folder>/prefix once; a changed archive
# (another checksum) is unpacked again. Prints the toolchain file.
unpack_win_sdk() {
  local dir=$1
  if [ ! -f "$MIRELO_WIN_SDK" ]; then
    echo "windows: no Windows SDK at $MIRELO_WIN_SDK (set MIRELO_WIN_SDK to its sdk.tar.xz)" >&2
    return 1
  fi
  local sum
  sum=$(sha256sum "$MIRELO_WIN_SDK" | cut -d' ' -f1)
  if [ "$(cat "$dir/sdk.sha256" 2>/dev/null)" != "$sum" ]; then
    echo "windows: unpacking $MIRELO_WIN_SDK" >&2
    rm -rf "$dir/prefix" "$dir/sdk.sha256"
    mkdir -p "$dir"
    tar -xJf "$MIRELO_WIN_SDK" -C "$dir"
    echo "$sum" >"$dir/sdk.sha256"
  fi
  printf '%s\n' "$dir/prefix/toolchain-mingw64.cmake"
}

# usage: windows_tree <build dir> [extra cmake args...]: the SDK, then a cross build of the program
# and its tests. Wine gets a prefix of its own in the build tree, so a run never depends on (or
# changes) the user's ~/.wine.
windows_tree() {
  local dir=$1
  shift
  local toolchain
  toolchain=$(unpack_win_sdk "$ROOT/build/win-sdk")
  export WINEPREFIX=${WINEPREFIX:-$dir/wine}
  # Release: no debug information, which MinGW makes large and slow to write and link (the CI leg
  # builds it cold). No end-to-end tests: they drive X11 windows.
  build_tree "$dir" Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DMIRELO_WERROR=ON \
    -DMIRELO_BUILD_BENCH=OFF -DMIRELO_BUILD_E2E=OFF "$@"
}
