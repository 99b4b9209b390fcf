# Cross toolchain for the Windows x64 build: mingw-w64 (the POSIX-threads
# variant, whose libstdc++ has std::thread) from Debian, the Windows headers
# and import libraries it ships, and a prefix of the dependencies
# cross-built as Windows DLLs (QOR_WINDOWS_PREFIX, from
# scripts/windows/deps.sh). Programs under test run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QOR_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QOR_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QOR_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
set(QOR_MINGW_DLLTOOL ${QOR_MINGW_TRIPLE}-dlltool)
set(QOR_MINGW_OBJDUMP ${QOR_MINGW_TRIPLE}-objdump)
set(QOR_MINGW_NM ${QOR_MINGW_TRIPLE}-nm)

# The dependency prefix: the environment's QOR_WINDOWS_PREFIX when set (what
# scripts/build.sh windows passes, so a new prefix replaces the cached one),
# else the value cached or given on the command line.
if(NOT "$ENV{QOR_WINDOWS_PREFIX}" STREQUAL "")
  set(QOR_WINDOWS_PREFIX "$ENV{QOR_WINDOWS_PREFIX}" CACHE PATH "Dependencies cross-built for Windows (bin/, lib/, include/)" FORCE)
else()
  set(QOR_WINDOWS_PREFIX "${QOR_WINDOWS_PREFIX}" CACHE PATH "Dependencies cross-built for Windows (bin/, lib/, include/)")
endif()
if(NOT QOR_WINDOWS_PREFIX)
  message(FATAL_ERROR "No dependency prefix: set QOR_WINDOWS_PREFIX (scripts/build.sh windows makes it with scripts/windows/deps.sh)")
endif()
# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QOR_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${QOR_MINGW_TRIPLE} ${QOR_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files only, never the build machine's.
if(QOR_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${QOR_WINDOWS_PREFIX}/lib/pkgconfig:${QOR_WINDOWS_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# The prefix's OpenSSL is static only (scripts/windows/deps.sh).
set(OPENSSL_USE_STATIC_LIBS TRUE)
