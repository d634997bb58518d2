# Compiler cache. Every compile goes through ccache when it is installed,
# keyed so that a checkout in another folder (a fresh clone, another
# worktree) hits what an earlier build of the same sources compiled,
# precompiled headers included:
# - base_dir: absolute paths under the checkout are hashed (and handed to the
#   compiler) relative to the build's working folder;
# - no hashed working folder: debug information of a hit names the folder it
#   was first compiled in, which the tests never read;
# - sloppiness pch_defines,time_macros: needed for precompiled headers to be
#   cached at all; include_file_mtime,include_file_ctime: headers of a fresh
#   checkout or just generated are no reason to skip the cache.
# A changed header still misses: ccache hashes the content of every header
# and of the precompiled header a compile reads. A precompiled header made
# again loses its old copy first (ccache-launch.sh), so its key, and that of
# everything compiled against it, does not depend on the build folder's past
# (tests/layout/check_compiler_cache.py checks all of this).
#
# zephra_use_compiler_cache(ROOT) sets the launchers; ROOT is the checkout.
function(zephra_use_compiler_cache root)
  find_program(ZEPHRA_CCACHE_PROGRAM ccache)
  if(NOT ZEPHRA_CCACHE_PROGRAM)
    return()
  endif()
  set(launcher env
      CCACHE_BASEDIR=${root}
      CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ZEPHRA_CCACHE=${ZEPHRA_CCACHE_PROGRAM}
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ccache-launch.sh)
  set(CMAKE_C_COMPILER_LAUNCHER "${launcher}" PARENT_SCOPE)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${launcher}" PARENT_SCOPE)
endfunction()
