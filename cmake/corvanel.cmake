# Precompiled headers are shared: each list of headers is built once per kind of target
# (libraries at the build's optimisation, tests and benchmarks at theirs) by a target of its own, and every
# target naming that list loads the one build (REUSE_FROM) instead of building its own. A
# build of a list cost 5-15 s of CPU, loading it about 1 s per 100 MB, so a shared one pays
# even in a target of one batch. GCC uses a precompiled header only where every macro defined
# on the command line when it was built is defined alike (else it warns "not used because",
# -Winvalid-pch, and parses the headers instead): the builder takes only the definitions that
# every target of its kind has (those of corvanel_base, or of the test support), none of a
# target's own.
function(corvanel_precompile target kind)
  if(NOT ARGN)
    return()
  endif()
  string(MD5 key "${kind};${ARGN}")
  string(SUBSTRING "${key}" 0 8 key)
  set(owner corvanel_pch_${kind}_${key})
  if(NOT TARGET ${owner})
    add_library(${owner} OBJECT ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
    if(kind STREQUAL "tests")
      corvanel_test_optimization(${owner})
      target_link_libraries(${owner} PRIVATE corvanel_test_support)
    else()
      # The benchmarks' own files are compiled unoptimised (bench/CMakeLists.txt), the fuzz
      # harnesses as test code.
      if(kind STREQUAL "bench")
        target_compile_options(${owner} PRIVATE -O0 -g0)
      elseif(kind STREQUAL "fuzz")
        corvanel_test_optimization(${owner})
      endif()
      # What linking corvanel_base would bring, without the dependency: base itself loads this.
      foreach(usage INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
        set_property(TARGET ${owner} APPEND PROPERTY ${usage}
                     "$<TARGET_PROPERTY:corvanel_base,INTERFACE_${usage}>")
      endforeach()
    endif()
    target_precompile_headers(${owner} PRIVATE ${ARGN})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# One static library per folder under src/, named corvanel_<folder>, built from every
# source below that folder except program entry points (*_main.cpp) and modules loaded at run
# time (*_module.cpp, each a shared object of its own). Headers sit next to their sources and
# are included as "<folder>/<file>.h" from the src/ root.
# DIR names the folder when it is not <name> (a library nested in another's folder); EXCLUDE
# is a regular expression of sources left to such a nested library.
function(corvanel_library name)
  cmake_parse_arguments(ARG "" "BATCH;DIR;EXCLUDE" "DEPS;PCH" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${name})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  # Program entry points (*_main.cpp) belong to the executables, modules (*_module.cpp) to
  # their shared objects, not the library.
  list(FILTER sources EXCLUDE REGEX "_(main|module)\\.cpp$")
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(corvanel_${name} STATIC ${sources})
  target_include_directories(corvanel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(corvanel_${name} PUBLIC ${ARG_DEPS})
  # Six files to a batch spent about a fifth less processor time than four (the first twelve
  # files of app and of tools, on a loaded machine: 71 s against 92 s, 49 s against 60 s) with
  # no slower unit; eight saved another 8% but brought units near 30 s. Folders whose units
  # are already the heaviest take fewer (BATCH).
  if(NOT ARG_BATCH)
    set(ARG_BATCH 6)
  endif()
  set_target_properties(corvanel_${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
  corvanel_precompile(corvanel_${name} library ${ARG_PCH})
endfunction()

# Test code is compiled at -Og in the optimized builds: the code under test keeps -O2 in its
# libraries, and the tests' own files, whose speed no benchmark reads, compile in about a
# third less time than at -O2 (-O1 saved a fifth, -Og another 10-14%; -O0 was slower than -Og,
# emitting more code). Without debug information (-g0) they compile another 7% faster and
# their objects and programs take a third of the disk; the libraries keep their line tables,
# so a backtrace still names the code under test. A debugging session builds with
# CMAKE_BUILD_TYPE=Debug, which keeps full -g everywhere.
# A program's allocator (CORVANEL_MIMALLOC in the top CMakeLists.txt): linked ahead of the C
# library, mimalloc's malloc, free and operator new replace glibc's for the whole process.
function(corvanel_allocator target)
  if(TARGET mimalloc)
    target_link_libraries(${target} PRIVATE mimalloc)
  endif()
endfunction()

function(corvanel_test_optimization target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-Og;-g0>" $<$<CONFIG:Release>:-Og>)
endfunction()

# One GoogleTest program per folder under tests/ (tests/<folder>/*.cpp), linked
# against the library of the same name and the shared test support.
# DIR and EXCLUDE as for corvanel_library. LONG names the program's tests that take tens of
# seconds: CTest starts them first (COST) even without the times of an earlier run, as in a
# fresh clone, where it would otherwise start them in the order they are listed, and one that
# comes late runs on alone at the end while the other core waits.
function(corvanel_tests name)
  cmake_parse_arguments(ARG "" "BATCH;DIR;EXCLUDE" "DEPS;PCH;LONG" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${name})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(corvanel_${name}_tests ${sources})
  corvanel_test_optimization(corvanel_${name}_tests)
  corvanel_allocator(corvanel_${name}_tests)
  target_link_libraries(corvanel_${name}_tests PRIVATE ${ARG_DEPS}
                        corvanel_test_support GTest::gmock GTest::gtest_main)
  # Test files are heavier than library files (GoogleTest's and the fixtures' templates), and
  # most of a test unit is the headers it includes: four to a batch spent 8.5% less processor
  # time than three, six another 20% less than four (12 api test files on a loaded machine:
  # 103 s against 133 s). The net tests, whose headers are the heaviest (25 s at four), stay at
  # three (BATCH).
  if(NOT ARG_BATCH)
    set(ARG_BATCH 6)
  endif()
  set_target_properties(corvanel_${name}_tests PROPERTIES UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
  corvanel_precompile(corvanel_${name}_tests tests ${ARG_PCH})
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
  foreach(test IN LISTS ARG_LONG)
    file(APPEND "${env_script}"
         "list(FIND corvanel_${name}_tests_TESTS \"${test}\" at)\n"
         "if(NOT at EQUAL -1)\n"
         "  set_tests_properties(\"${test}\" PROPERTIES COST 30)\n"
         "endif()\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_script}")
endfunction()
