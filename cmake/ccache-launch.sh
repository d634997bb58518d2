#!/bin/sh
# Compiler launcher: runs the compile through ccache. A precompiled header
# being made again first loses its old copy: ccache would otherwise hash the
# old one into the new one's key (the compile line includes the header the
# copy belongs to), so a header rebuilt in an existing build folder would
# never match the same header made in a fresh checkout, and nor would
# anything compiled against it.
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then
    case "$arg" in *.gch) rm -f "$arg" ;; esac
    break
  fi
  prev="$arg"
done
exec "$ZEPHRA_CCACHE" "$@"
