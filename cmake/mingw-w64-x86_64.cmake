# Cross compiling for 64-bit Windows with Debian's MinGW-w64 (the POSIX
# thread model, which std::thread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_zephra_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_zephra_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zephra_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_zephra_mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${_zephra_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
