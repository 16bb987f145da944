# cmake -P EmbedWeb.cmake: builds the front end, compresses every file with the brotli CLI
# and generates the embedded table.
# Inputs: ROOT (repository), WEB_DIR, DIST_DIR, BROTLI_DIR, BROTLI, NODE_BIN (the node and npm
# to run, see QuorlenNode.cmake), GENERATOR, OUTPUT.
set(ENV{PATH} "${NODE_BIN}:$ENV{PATH}")
execute_process(
  COMMAND bash ${ROOT}/scripts/lib/npm-ci-if-needed ${WEB_DIR} PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${WEB_DIR}")
endif()
execute_process(
  COMMAND ${NODE_BIN}/npm run --silent build -- --outDir ${DIST_DIR} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${WEB_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "front-end build failed")
endif()

file(REMOVE_RECURSE ${BROTLI_DIR})
file(GLOB_RECURSE files RELATIVE ${DIST_DIR} ${DIST_DIR}/*)
foreach(f IN LISTS files)
  get_filename_component(dir ${BROTLI_DIR}/${f} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(
    COMMAND ${BROTLI} --best --force --output=${BROTLI_DIR}/${f}.br ${DIST_DIR}/${f}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${f}")
  endif()
endforeach()

execute_process(COMMAND ${GENERATOR} ${OUTPUT} ${DIST_DIR} ${BROTLI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "embedding the front end failed")
endif()
