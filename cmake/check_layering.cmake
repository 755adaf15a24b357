# Checks that every include of a module's sources names a header of the module itself or of a
# module it declares it uses. Run as a test: cmake -DRAG_MODULES_FILE=... -DRAG_SOURCE_DIR=...
# -P check_layering.cmake, where the modules file sets RAG_MODULES (names) and, for each name,
# RAG_MODULE_<name>_FOLDER and RAG_MODULE_<name>_USES, as src/CMakeLists.txt records them.
cmake_minimum_required(VERSION 3.25)
include(${RAG_MODULES_FILE})

# owning_module(<out> <path> <root>): the module whose folder, under root, is the longest start
# of path ("" when none is).
function(owning_module out path root)
  set(owner "")
  set(owner_length 0)
  foreach(module ${RAG_MODULES})
    set(folder ${root}${RAG_MODULE_${module}_FOLDER}/)
    string(LENGTH "${folder}" length)
    string(FIND "${path}" "${folder}" at)
    if(at EQUAL 0 AND length GREATER owner_length)
      set(owner ${module})
      set(owner_length ${length})
    endif()
  endforeach()
  set(${out} "${owner}" PARENT_SCOPE)
endfunction()

set(violations "")
set(checked 0)
foreach(module ${RAG_MODULES})
  set(allowed ${module} ${RAG_MODULE_${module}_USES})
  file(GLOB_RECURSE sources ${RAG_SOURCE_DIR}/${RAG_MODULE_${module}_FOLDER}/*.cpp
       ${RAG_SOURCE_DIR}/${RAG_MODULE_${module}_FOLDER}/*.hpp)
  foreach(source ${sources})
    # A source in a folder that is a module of its own belongs to that module.
    owning_module(owner "${source}" "${RAG_SOURCE_DIR}/")
    if(NOT owner STREQUAL module)
      continue()
    endif()
    file(STRINGS ${source} includes REGEX "^#include \"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      owning_module(target "${header}" "")
      math(EXPR checked "${checked} + 1")
      if(target AND NOT target IN_LIST allowed)
        file(RELATIVE_PATH where ${RAG_SOURCE_DIR} ${source})
        list(APPEND violations "${where} (${module}) includes ${header} (${target})")
      endif()
    endforeach()
  endforeach()
endforeach()

list(LENGTH RAG_MODULES module_count)
if(violations)
  list(JOIN violations "\n  " listed)
  message(FATAL_ERROR "includes outside the declared uses:\n  ${listed}")
endif()
message(STATUS "${checked} includes of ${module_count} modules stay within their declared uses")
