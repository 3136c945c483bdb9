# quillmere_library(NAME [DEPS lib...] [PRIVATE_DEPS lib...] [LINK target...] [PRIVATE_LINK target...])
#
# One static library per folder: include/ is public, src/ is private (every .cpp below it), tests/
# holds one GoogleTest program. DEPS and PRIVATE_DEPS name our own libraries and must stand earlier
# in QUILLMERE_LIBRARY_ORDER, so that dependencies only point down. LINK and PRIVATE_LINK are
# outside targets. TEST_LINK adds targets to the test program only.
function(quillmere_library name)
  cmake_parse_arguments(L "" "" "DEPS;PRIVATE_DEPS;LINK;PRIVATE_LINK;TEST_LINK" ${ARGN})
  list(FIND QUILLMERE_LIBRARY_ORDER ${name} own_index)
  if(own_index EQUAL -1)
    message(FATAL_ERROR "library ${name} is not in QUILLMERE_LIBRARY_ORDER")
  endif()
  foreach(dep IN LISTS L_DEPS L_PRIVATE_DEPS)
    list(FIND QUILLMERE_LIBRARY_ORDER ${dep} dep_index)
    if(dep_index EQUAL -1 OR NOT dep_index LESS own_index)
      message(FATAL_ERROR "library ${name} may not depend on ${dep}: dependencies only point down")
    endif()
  endforeach()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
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
  foreach(dep IN LISTS L_PRIVATE_DEPS)
    target_link_libraries(${target} PRIVATE quillmere_${dep})
  endforeach()
  target_link_libraries(${target} PUBLIC ${L_LINK} Threads::Threads PRIVATE ${L_PRIVATE_LINK})

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(QUILLMERE_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_tests PRIVATE ${target} ${L_TEST_LINK} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  endif()
endfunction()
