# Cross-builds the Windows programs with mingw-w64 (gcc 12, posix threads).
#
#   cmake -S . -B build-windows -G Ninja --toolchain cmake/windows-toolchain.cmake \
#         -DQUILLMERE_WIN_DEPS=<prefix printed by scripts/windows-deps> \
#         -DQUILLMERE_WIN_QT=<prefix printed by scripts/windows-deps-qt>
#
# The programs are linked statically (no mingw DLLs beside them); the libraries Debian has no
# mingw build of come from the dependency prefix that scripts/windows-deps builds. Qt, which the
# Configurator uses, is shared: its DLLs go beside the programs that use it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)

if(NOT QUILLMERE_WIN_DEPS AND DEFINED ENV{QUILLMERE_WIN_DEPS})
  set(QUILLMERE_WIN_DEPS $ENV{QUILLMERE_WIN_DEPS})
endif()
if(NOT QUILLMERE_WIN_DEPS)
  message(FATAL_ERROR "QUILLMERE_WIN_DEPS must name the dependency prefix (scripts/windows-deps prints it)")
endif()
if(NOT QUILLMERE_WIN_QT AND DEFINED ENV{QUILLMERE_WIN_QT})
  set(QUILLMERE_WIN_QT $ENV{QUILLMERE_WIN_QT})
endif()
if(NOT QUILLMERE_WIN_QT)
  message(FATAL_ERROR "QUILLMERE_WIN_QT must name the Qt prefix (scripts/windows-deps-qt prints it)")
endif()
set(QUILLMERE_WIN_DEPS ${QUILLMERE_WIN_DEPS} CACHE PATH "prefix of the Windows dependencies")
set(QUILLMERE_WIN_QT ${QUILLMERE_WIN_QT} CACHE PATH "prefix of the Windows build of Qt")
# try_compile projects see only the cache variables listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLMERE_WIN_DEPS QUILLMERE_WIN_QT)

set(CMAKE_FIND_ROOT_PATH ${QUILLMERE_WIN_DEPS} ${QUILLMERE_WIN_QT} /usr/${mingw_triple})
# Qt's build tools (moc, rcc, uic) are the build machine's own Qt of the same version.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix's own files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${QUILLMERE_WIN_DEPS}/lib/pkgconfig:/usr/${mingw_triple}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
