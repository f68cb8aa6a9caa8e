# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (POSIX threads).
# Linux's /usr/include is never on the include path (glibc's headers break the
# Windows build): the header-only libraries that Debian provides (Boost,
# nlohmann-json, mustache) are reached through a folder of links made here.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VINTREL_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VINTREL_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VINTREL_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VINTREL_MINGW_HOST}-windres)

# Libraries cross-built by scripts/windows-deps.sh.
if(DEFINED ENV{VINTREL_WINDOWS_PREFIX})
  set(VINTREL_WINDOWS_PREFIX $ENV{VINTREL_WINDOWS_PREFIX} CACHE PATH "")
endif()
# try_compile projects read this file again: they get the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VINTREL_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${VINTREL_MINGW_HOST} ${VINTREL_WINDOWS_PREFIX})
# pkg-config (libgit2) reads the Windows libraries' files only, never Linux's
# (zlib's is Debian's libz-mingw-w64-dev). The environment is the cmake
# process's own: a reading of this file without the prefix (a try_compile on
# the first configure) must not take the prefix's folder away again.
if(VINTREL_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${VINTREL_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${VINTREL_MINGW_HOST}/lib/pkgconfig")
elseif(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${VINTREL_MINGW_HOST}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(VINTREL_HEADER_LINKS ${CMAKE_BINARY_DIR}/linux-headers)
file(MAKE_DIRECTORY ${VINTREL_HEADER_LINKS})
foreach(h boost nlohmann kainjow)
  if(EXISTS /usr/include/${h} AND NOT EXISTS ${VINTREL_HEADER_LINKS}/${h})
    file(CREATE_LINK /usr/include/${h} ${VINTREL_HEADER_LINKS}/${h} SYMBOLIC)
  endif()
endforeach()

# A static runtime: the executable needs no MinGW DLLs on a clean Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
