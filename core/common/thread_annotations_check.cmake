# Compiles the lock-misuse fixture with clang's thread-safety analysis as errors: the right uses
# must compile, and each misuse must fail with the analysis' message. With gcc the annotations are
# nothing, so every case compiles.
#   cmake -DCLANGXX=<clang++> -DGXX=<g++> -DSOURCE=<tree> -P thread_annotations_check.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT CLANGXX)
  message(FATAL_ERROR "clang++, which the tests need, was not found")
endif()
set(fixture ${SOURCE}/core/common/testdata/lock_misuse.cpp)
set(flags -std=c++20 -fsyntax-only -Wall -Wextra -I${SOURCE})
# Each misuse and the analysis' words for it.
set(cases
  "1|writing variable 'balance_' requires holding mutex 'mutex_' exclusively"
  "2|reading variable 'balance_' requires holding mutex 'mutex_'"
  "3|reading variable 'balance_' requires holding mutex 'mutex_'"
  "4|calling function 'ResetLocked' requires holding mutex 'mutex_' exclusively"
  "5|reading variable 'count_' requires holding mutex 'mutex_'"
  "6|reading variable 'gShared' requires holding mutex 'gLock'")

function(compile compiler misuse)
  execute_process(COMMAND ${compiler} ${flags} -Wthread-safety -Werror -DMISUSE=${misuse}
                          ${fixture}
                  RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_VARIABLE output
                  TIMEOUT 120)
  set(status ${status} PARENT_SCOPE)
  set(errors "${output}${errors}" PARENT_SCOPE)
endfunction()

compile(${CLANGXX} 0)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the right uses do not compile:\n${errors}")
endif()
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 misuse)
  list(GET entry 1 expected)
  compile(${CLANGXX} ${misuse})
  if(status EQUAL 0)
    message(FATAL_ERROR "misuse ${misuse} compiled")
  endif()
  string(FIND "${errors}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "misuse ${misuse} failed without \"${expected}\":\n${errors}")
  endif()
  if(GXX)
    # The same code without the analysis: gcc ignores the annotations.
    execute_process(COMMAND ${GXX} ${flags} -Werror -DMISUSE=${misuse} ${fixture}
                    RESULT_VARIABLE status ERROR_VARIABLE errors TIMEOUT 120)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gcc refused misuse ${misuse}:\n${errors}")
    endif()
  endif()
endforeach()
message(STATUS "every misuse refused, the right uses taken")
