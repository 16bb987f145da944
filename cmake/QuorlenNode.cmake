# QUORLEN_NODE_BIN: the folder whose node and npm every npm and node step of the build and the
# tests runs, with the folder first on PATH. The choice of scripts/lib/ensure-node (run by
# scripts/install-deps): the pinned Node.js it installed into this build tree, when there is
# one, else the system's.
set(QUORLEN_NODE_BIN ${CMAKE_BINARY_DIR}/node/node_modules/.bin)
if(NOT EXISTS ${QUORLEN_NODE_BIN}/node)
  find_program(quorlen_system_node node NO_CACHE)
  if(quorlen_system_node)
    get_filename_component(QUORLEN_NODE_BIN ${quorlen_system_node} DIRECTORY)
  endif()
endif()
set(quorlen_node_version "")
if(EXISTS ${QUORLEN_NODE_BIN}/node)
  execute_process(COMMAND ${QUORLEN_NODE_BIN}/node --version
    OUTPUT_VARIABLE quorlen_node_version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE "^v" "" quorlen_node_version "${quorlen_node_version}")
endif()
if(NOT EXISTS ${QUORLEN_NODE_BIN}/npm OR quorlen_node_version STREQUAL ""
   OR quorlen_node_version VERSION_LESS 20.19)
  message(FATAL_ERROR "Node.js 20.19 or later with npm is needed (found \"${quorlen_node_version}\""
    " in ${QUORLEN_NODE_BIN}): run scripts/install-deps ${CMAKE_BINARY_DIR}")
endif()
message(STATUS "Node.js ${quorlen_node_version} and npm from ${QUORLEN_NODE_BIN}")
