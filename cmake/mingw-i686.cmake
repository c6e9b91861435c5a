# Cross-building the 32-bit Windows program with Debian's mingw-w64, and
# running its tests under Wine. The win32-threads variant of the compiler:
# the posix-threads one links in winpthreads, which imports GetTickCount64
# from KERNEL32.dll, and Windows XP and Server 2003 refuse to load a program
# that imports it. Everything is linked statically. GoogleTest's one use of
# std::mutex, which this variant lacks, is replaced in tests/gtest-win32.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-win32)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
