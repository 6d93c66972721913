# Cross build for Windows x86-64 with Debian's MinGW-w64 compilers. The posix-thread variants
# are the ones whose C++ library has std::thread. Tests run under Wine (cmake/wine-run).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ESK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ESK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ESK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ESK_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ESK_MINGW_TRIPLET})
# Programs (javac, objdump, wine) come from the build machine, libraries and headers from the
# target's tree.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every test executable runs through Wine, with a Wine prefix of its own inside the build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
