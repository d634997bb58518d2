# Which sources of src/app/ belong to which operating system.
#
# Every .cpp/.h under src/app/ is globbed (a new file or a moved folder needs
# no edit here) and sorted by its path:
#   standins   src/app/platform/standins/: the recording stand-ins that answer
#              the macOS and Windows system-call layers (mac_api.h, win_api.h)
#              in the tests of a Linux build
#   linux      src/app/platform/posix/ and src/app/platform/x11/ (also a
#              folder named "x11" elsewhere, or a file whose name starts with
#              "x11_" or ends in "_x11": x11_backend.cpp, pointer_lib_x11.cpp)
#   macos      a folder named "mac", or a file whose name starts with "mac_" or
#              ends in "_mac" (before the extension): mac_backend.cpp,
#              credential_store_mac.cpp, src/app/platform/mac/...
#   windows    likewise with "win": win_hook_listener.cpp, desk_control_win.cpp,
#              src/app/platform/win/...
#   portable   everything else
#
# A build's product library holds the portable sources and its own system's;
# the other systems' sources and the stand-ins go into a library that only
# the tests link. Portable code reaches another system's code only through
# `if constexpr` branches on platform::kOsFamily (discarded in other builds) or
# through the entries that code registers (app/platform/system_entries.h).

# zephra_app_sources(<app_dir> <prefix>)
# Sets <prefix>_PORTABLE, <prefix>_LINUX, <prefix>_MACOS, <prefix>_WINDOWS and
# <prefix>_STANDINS to absolute paths of the sources of each kind.
function(zephra_app_sources app_dir prefix)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${app_dir}/*.cpp ${app_dir}/*.h)
  set(portable "")
  set(linux "")
  set(macos "")
  set(windows "")
  set(standins "")
  foreach(path IN LISTS all)
    file(RELATIVE_PATH rel ${app_dir} ${path})
    get_filename_component(stem ${path} NAME_WE)
    if(rel MATCHES "^platform/standins/")
      list(APPEND standins ${path})
    elseif(rel MATCHES "^platform/posix/|(^|/)x11/" OR stem MATCHES "^x11_|_x11$")
      list(APPEND linux ${path})
    elseif(rel MATCHES "(^|/)mac/" OR stem MATCHES "^mac_|_mac$")
      list(APPEND macos ${path})
    elseif(rel MATCHES "(^|/)win/" OR stem MATCHES "^win_|_win$")
      list(APPEND windows ${path})
    else()
      list(APPEND portable ${path})
    endif()
  endforeach()
  set(${prefix}_PORTABLE ${portable} PARENT_SCOPE)
  set(${prefix}_LINUX ${linux} PARENT_SCOPE)
  set(${prefix}_MACOS ${macos} PARENT_SCOPE)
  set(${prefix}_WINDOWS ${windows} PARENT_SCOPE)
  set(${prefix}_STANDINS ${standins} PARENT_SCOPE)
endfunction()

# The system this build is for, in the words of the lists above.
if(WIN32)
  set(ZEPHRA_TARGET_SYSTEM WINDOWS)
elseif(APPLE)
  set(ZEPHRA_TARGET_SYSTEM MACOS)
else()
  set(ZEPHRA_TARGET_SYSTEM LINUX)
endif()

# zephra_select_app_sources(<app_dir> <product_var> <test_only_var>)
# The product library's sources for this build's system, and the other
# systems' sources with the stand-ins (for the test-only library; empty on a
# macOS or Windows build, whose own layer answers its calls).
function(zephra_select_app_sources app_dir product_var test_only_var)
  zephra_app_sources(${app_dir} sel)
  set(product ${sel_PORTABLE} ${sel_${ZEPHRA_TARGET_SYSTEM}})
  set(test_only "")
  if(ZEPHRA_TARGET_SYSTEM STREQUAL "LINUX")
    set(test_only ${sel_MACOS} ${sel_WINDOWS} ${sel_STANDINS})
  endif()
  set(${product_var} ${product} PARENT_SCOPE)
  set(${test_only_var} ${test_only} PARENT_SCOPE)
endfunction()
