# Configures a copy of the source tree that lacks one folder: the configure must fail at the
# add_subdirectory of that folder. Without FOLDER the copy is whole and must configure.
#   cmake -DSOURCE=<tree> -DWORK=<scratch dir> [-DFOLDER=<relative path>] -DGENERATOR=<generator>
#         -DC_COMPILER=<cc> -DCXX_COMPILER=<c++> -P configure_without_folder.cmake
# The copy is made of symbolic links; only the folders on the way to the one left out are real.
cmake_minimum_required(VERSION 3.25)

if(FOLDER AND NOT IS_DIRECTORY ${SOURCE}/${FOLDER})
  message(FATAL_ERROR "${FOLDER} is no folder of ${SOURCE}")
endif()

file(REMOVE_RECURSE ${WORK})
set(from ${SOURCE})
set(to ${WORK}/tree)
string(REPLACE "/" ";" parts "${FOLDER}")
while(TRUE)
  file(MAKE_DIRECTORY ${to})
  list(LENGTH parts left)
  set(next "")
  if(left GREATER 0)
    list(POP_FRONT parts next)
  endif()
  file(GLOB entries RELATIVE ${from} LIST_DIRECTORIES true ${from}/*)
  foreach(entry IN LISTS entries)
    if(NOT entry STREQUAL next AND NOT entry STREQUAL ".git")
      file(CREATE_LINK ${from}/${entry} ${to}/${entry} SYMBOLIC)
    endif()
  endforeach()
  # Done when everything is linked, or when `next` is the folder left out.
  if(left LESS_EQUAL 1)
    break()
  endif()
  set(from ${from}/${next})
  set(to ${to}/${next})
endwhile()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${WORK}/tree -B ${WORK}/build -G ${GENERATOR}
          -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
          -DTARNWICK_TESTS=ON
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

if(FOLDER)
  get_filename_component(parent ${FOLDER} DIRECTORY)
  if(parent)
    set(parent "${parent}/")
  endif()
  get_filename_component(leaf ${FOLDER} NAME)
  string(REGEX MATCH "CMake Error at ${parent}CMakeLists.txt:[0-9]+ \\(add_subdirectory\\):[^\n]*\n[^\n]*\"${leaf}\""
         named "${output}")
  if(status EQUAL 0 OR NOT named)
    message(FATAL_ERROR "Without ${FOLDER} the configure gave status ${status} and did not fail "
                        "at that folder:\n${output}")
  endif()
elseif(NOT status EQUAL 0)
  message(FATAL_ERROR "The whole tree did not configure (status ${status}):\n${output}")
endif()
file(REMOVE_RECURSE ${WORK})
