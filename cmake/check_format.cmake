# Checks that every C++ source of the project keeps the layout of .clang-format.
# Run as: cmake -DRAG_PROJECT_DIR=<checkout> -DCLANG_FORMAT=<program> -P check_format.cmake
file(GLOB_RECURSE sources
  ${RAG_PROJECT_DIR}/src/*.cpp ${RAG_PROJECT_DIR}/src/*.hpp
  ${RAG_PROJECT_DIR}/tests/*.cpp ${RAG_PROJECT_DIR}/tests/*.hpp
  ${RAG_PROJECT_DIR}/bench/*.cpp ${RAG_PROJECT_DIR}/bench/*.hpp
  ${RAG_PROJECT_DIR}/tools/local-models/*.cpp ${RAG_PROJECT_DIR}/tools/local-models/*.hpp
  ${RAG_PROJECT_DIR}/tools/segmenter-data/*.cpp)
list(LENGTH sources count)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror --style=file ${sources}
  RESULT_VARIABLE result ERROR_VARIABLE findings)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Sources out of layout (run clang-format -i on them):\n${findings}")
endif()
message(STATUS "${count} sources keep the layout")
