# Helpers shared by every folder's CMakeLists.txt.

set(TARNWICK_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# tarnwick_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [OUTPUT <file name>])
# One shared library per folder; the system's code exists once in the process.
function(tarnwick_library name)
  cmake_parse_arguments(ARG "" "OUTPUT" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${TARNWICK_GENERATED_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_OUTPUT)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT})
  else()
    set_target_properties(${name} PROPERTIES OUTPUT_NAME tarnwick_${name})
  endif()
endfunction()

# Puts the resource archive (message catalogues) into the ".zip" section of an executable.
function(tarnwick_embed_catalogue target)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${target}_catalogue.S)
  file(WRITE ${asm}.in
    "    .section .zip,\"a\",@progbits\n    .incbin \"${TARNWICK_CATALOGUE_ZIP}\"\n    .section .note.GNU-stack,\"\",@progbits\n")
  configure_file(${asm}.in ${asm} COPYONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${TARNWICK_CATALOGUE_ZIP})
  target_sources(${target} PRIVATE ${asm})
  add_dependencies(${target} tarnwick_catalogue)
endfunction()

# tarnwick_test(<name> SOURCES ... [DEPS ...] [THREADED] [CATALOGUE] [ENV ...])
# A GoogleTest executable run by ctest. THREADED tests also run in the ThreadSanitizer build,
# together with the programs they start (built there with the same flags); a report of the
# sanitizer in the output of any of those processes fails the test. CATALOGUE tests carry the
# localized catalogues like the tool does. A test that the build leaves out (no tests, or one not
# THREADED in the ThreadSanitizer build) is still declared, never built nor run, so that its
# folder gives it dependencies and properties without asking whether it exists.
function(tarnwick_test name)
  cmake_parse_arguments(ARG "THREADED;CATALOGUE" "" "SOURCES;DEPS;ENV" ${ARGN})
  if(NOT TARNWICK_TESTS OR (TARNWICK_THREAD_TESTS_ONLY AND NOT ARG_THREADED))
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${TARNWICK_GENERATED_DIR})
  if(ARG_CATALOGUE)
    tarnwick_embed_catalogue(${name})
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(env "TARNWICK_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "TARNWICK_BINARY_DIR=${CMAKE_BINARY_DIR}"
          ${ARG_ENV})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 300)
  if(TARNWICK_SANITIZE MATCHES "thread")
    # Child processes report on the stderr they share with the test, and may be killed after.
    set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "WARNING: ThreadSanitizer:")
  endif()
endfunction()
