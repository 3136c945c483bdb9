# Keeps the sources of this build's platform: a file below a folder named posix/ is built only for
# Linux, one below win32/ only for Windows. Platform code lives in such files, chosen here, rather
# than in #if blocks through the logic.
function(quillmere_platform_sources list_var root)
  set(files ${${list_var}})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "^${root}/(.*/)?posix/")
  else()
    list(FILTER files EXCLUDE REGEX "^${root}/(.*/)?win32/")
  endif()
  set(${list_var} ${files} PARENT_SCOPE)
endfunction()

# The table of libraries (top CMakeLists.txt) starts empty at every configure; an older build's
# cached list must not linger.
unset(QUILLMERE_LIBRARY_ORDER CACHE)
set(QUILLMERE_LIBRARY_ORDER "")

# quillmere_allowed_deps(NAME [lib...])
#
# Adds NAME to the end of QUILLMERE_LIBRARY_ORDER with the libraries of ours it may link
# directly, all of which must stand earlier. Called once per library, from the one table.
function(quillmere_allowed_deps name)
  if(name IN_LIST QUILLMERE_LIBRARY_ORDER)
    message(FATAL_ERROR "library ${name} is listed twice")
  endif()
  foreach(dep IN LISTS ARGN)
    if(NOT dep IN_LIST QUILLMERE_LIBRARY_ORDER)
      message(FATAL_ERROR "library ${name} may not depend on ${dep}: dependencies only point down")
    endif()
  endforeach()
  list(APPEND QUILLMERE_LIBRARY_ORDER ${name})
  set(QUILLMERE_LIBRARY_ORDER ${QUILLMERE_LIBRARY_ORDER} PARENT_SCOPE)
  set(QUILLMERE_DEPS_${name} ${ARGN} PARENT_SCOPE)
endfunction()

# quillmere_library(NAME [LINK target...] [PRIVATE_LINK target...]
#                   [TESTING_DEPS lib...] [TEST_LINK target...])
#
# One static library per folder: include/ is public, src/ is private (every .cpp below it), tests/
# holds one GoogleTest program. The library links the libraries of ours that its entry in the
# table names (quillmere_allowed_deps), publicly. LINK and PRIVATE_LINK are outside targets.
#
# testing/ (optional) holds the library's test doubles and the test support other libraries' tests
# and the benchmarks share: the target NAME_testing, with testing/include/ public and
# testing/src/*.cpp its sources. No library links it; only test programs and benchmarks do.
# TESTING_DEPS names the earlier libraries whose NAME_testing targets it builds on. The library's
# own test program links its testing target; TEST_LINK adds further targets to the test program.
function(quillmere_library name)
  cmake_parse_arguments(L "" "" "DEPS;PRIVATE_DEPS;LINK;PRIVATE_LINK;TESTING_DEPS;TEST_LINK" ${ARGN})
  if(L_DEPS OR L_PRIVATE_DEPS)
    message(FATAL_ERROR "library ${name}: its dependencies are written in the table of the top "
                        "CMakeLists.txt (quillmere_allowed_deps), not here")
  endif()
  list(FIND QUILLMERE_LIBRARY_ORDER ${name} own_index)
  if(own_index EQUAL -1)
    message(FATAL_ERROR "library ${name} is not in QUILLMERE_LIBRARY_ORDER")
  endif()
  set(L_DEPS ${QUILLMERE_DEPS_${name}})
  foreach(dep IN LISTS L_DEPS L_TESTING_DEPS)
    list(FIND QUILLMERE_LIBRARY_ORDER ${dep} dep_index)
    if(dep_index EQUAL -1 OR NOT dep_index LESS own_index)
      message(FATAL_ERROR "library ${name} may not depend on ${dep}: dependencies only point down")
    endif()
    if(NOT TARGET quillmere_${dep})
      message(FATAL_ERROR "library ${name} depends on ${dep}, which has no folder yet")
    endif()
  endforeach()
  foreach(dep IN LISTS L_TESTING_DEPS)
    if(NOT TARGET ${dep}_testing)
      message(FATAL_ERROR "library ${name} builds on ${dep}_testing, but ${dep} has no testing/")
    endif()
  endforeach()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  quillmere_platform_sources(sources ${CMAKE_CURRENT_SOURCE_DIR}/src)
  if(NOT sources)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${empty} "// this library has no sources yet\n")
    set(sources ${empty})
  endif()
  set(target quillmere_${name})
  add_library(${target} STATIC ${sources})
  add_library(quillmere::${name} ALIAS ${target})
  target_include_directories(${target}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  foreach(dep IN LISTS L_DEPS)
    target_link_libraries(${target} PUBLIC quillmere_${dep})
  endforeach()
  target_link_libraries(${target} PUBLIC ${L_LINK} Threads::Threads PRIVATE ${L_PRIVATE_LINK})

  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/testing)
    set(testing ${name}_testing)
    file(GLOB_RECURSE testing_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/src/*.cpp)
    quillmere_platform_sources(testing_sources ${CMAKE_CURRENT_SOURCE_DIR}/testing/src)
    if(testing_sources)
      add_library(${testing} STATIC EXCLUDE_FROM_ALL ${testing_sources})
      set(scope PUBLIC)
    else()
      add_library(${testing} INTERFACE)
      set(scope INTERFACE)
    endif()
    target_include_directories(${testing} ${scope} ${CMAKE_CURRENT_SOURCE_DIR}/testing/include)
    target_link_libraries(${testing} ${scope} ${target})
    foreach(dep IN LISTS L_TESTING_DEPS)
      target_link_libraries(${testing} ${scope} ${dep}_testing)
    endforeach()
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  quillmere_platform_sources(tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  if(QUILLMERE_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_tests PRIVATE ${target} ${L_TEST_LINK} GTest::gmock GTest::gtest_main)
    if(TARGET ${name}_testing)
      target_link_libraries(${name}_tests PRIVATE ${name}_testing)
    endif()
    # Each test carries its library's name as a label, so one library's tests can be run alone
    # (ctest -L).
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${name})
  endif()
endfunction()

# Fails configure when any library target links one of our libraries that its entry in the table
# does not name, or any testing target, however the link was added (the table or a direct
# target_link_libraries); and when any source includes a file below a src/ folder by path (a
# library's src/ is its own: other libraries, tests, benchmarks and fuzz targets use its include/).
function(quillmere_check_library_edges)
  foreach(lib IN LISTS QUILLMERE_LIBRARY_ORDER)
    if(NOT TARGET quillmere_${lib})
      continue()
    endif()
    get_target_property(direct quillmere_${lib} LINK_LIBRARIES)
    get_target_property(interface quillmere_${lib} INTERFACE_LINK_LIBRARIES)
    foreach(linked IN LISTS direct interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" linked "${linked}")
      if(linked MATCHES "_testing$")
        message(FATAL_ERROR "library ${lib} links ${linked}: only tests and benchmarks may")
      endif()
      if(NOT linked MATCHES "^quillmere(_|::)(.+)$")
        continue()
      endif()
      set(dep ${CMAKE_MATCH_2})
      if(NOT dep IN_LIST QUILLMERE_DEPS_${lib})
        message(FATAL_ERROR "library ${lib} links ${linked}, an edge its entry in the table of "
                            "the top CMakeLists.txt does not allow")
      endif()
    endforeach()
  endforeach()

  set(sources "")
  foreach(folder IN LISTS QUILLMERE_LIBRARY_ORDER ITEMS bench fuzz)
    file(GLOB_RECURSE found ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.hpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(source IN LISTS sources)
    file(STRINGS ${source} crossing REGEX "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*/)?src/")
    if(crossing)
      file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${source})
      message(FATAL_ERROR "${shown} includes a file below a src/ folder by path: ${crossing}")
    endif()
  endforeach()
endfunction()
