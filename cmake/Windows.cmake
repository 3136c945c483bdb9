# What the Windows build (cmake/windows-toolchain.cmake) sets for every target.

# Windows 10 is the oldest system the programs run on.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Win32 calls are made by their explicit W or A names, so no UNICODE switch.
link_libraries(ws2_32 mswsock iphlpapi bcrypt)

# Only static libraries are linked, so that the programs need no DLLs beside them: the platform
# files would otherwise prefer an import library (libz.dll.a) to the static one.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# The benchmarks compare against Linux references; they are measured on Linux only.
set(QUILLMERE_BENCH OFF)

# asio, fmt, spdlog and nlohmann-json are header-only here: their headers are in the dependency
# prefix, and their CMake packages are the small ones beside this file.
include_directories(SYSTEM ${QUILLMERE_WIN_DEPS}/include)
foreach(package fmt spdlog nlohmann_json)
  set(${package}_DIR ${CMAKE_CURRENT_LIST_DIR}/windows CACHE PATH "header-only ${package}" FORCE)
endforeach()

# ctest runs the Windows test programs under Wine, in a prefix of this build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run ${CMAKE_BINARY_DIR}/wine-prefix)
