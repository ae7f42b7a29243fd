# One static library per folder under src/, named corvanel_<folder>, built from every
# source below that folder except program entry points (*_main.cpp). Headers sit next to their sources and are included as
# "<folder>/<file>.h" from the src/ root.
function(corvanel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  # Program entry points (*_main.cpp) belong to the executables, not the library.
  list(FILTER sources EXCLUDE REGEX "_main\\.cpp$")
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(corvanel_${name} STATIC ${sources})
  target_include_directories(corvanel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(corvanel_${name} PUBLIC ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(corvanel_${name} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# One GoogleTest program per folder under tests/ (tests/<folder>/*.cpp), linked
# against the library of the same name and the shared test support.
function(corvanel_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(corvanel_${name}_tests ${sources})
  target_link_libraries(corvanel_${name}_tests PRIVATE ${ARG_DEPS}
                        corvanel_test_support GTest::gmock GTest::gtest_main)
  if(ARG_PCH)
    target_precompile_headers(corvanel_${name}_tests PRIVATE ${ARG_PCH})
  endif()
  gtest_discover_tests(corvanel_${name}_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  # The environment goes on in a script of its own, included after the discovered tests: a
  # list value (two variables) passed through gtest_discover_tests loses all but its first item.
  set(env_script "${CMAKE_CURRENT_BINARY_DIR}/corvanel_${name}_tests_env.cmake")
  file(WRITE "${env_script}"
       "if(corvanel_${name}_tests_TESTS)\n"
       "  set_tests_properties(\${corvanel_${name}_tests_TESTS} PROPERTIES ENVIRONMENT\n"
       "    \"CORVANEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};CORVANEL_BINARY_DIR=${CMAKE_BINARY_DIR}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_script}")
endfunction()
