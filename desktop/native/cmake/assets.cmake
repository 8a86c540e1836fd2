# The page's build output (desktop/dist), embedded into the program as its asset table.
#
# Included by the build, this file defines the generator tool and the rule that writes the table.
# Run with `cmake -DPELMOR_PAGE_STEP=ON -DPAGE_DIR=... -DDIST_DIR=... -P assets.cmake`, it builds
# the page when its output folder does not exist yet.

if(PELMOR_PAGE_STEP)
  if(EXISTS ${DIST_DIR})
    return()
  endif()
  if(NOT EXISTS ${PAGE_DIR}/package.json)
    message(FATAL_ERROR "The page's output ${DIST_DIR} is missing and ${PAGE_DIR} holds no page to build")
  endif()
  find_program(NPM npm REQUIRED)
  if(NOT EXISTS ${PAGE_DIR}/node_modules)
    execute_process(COMMAND ${NPM} ci WORKING_DIRECTORY ${PAGE_DIR} COMMAND_ERROR_IS_FATAL ANY)
  endif()
  execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${PAGE_DIR} COMMAND_ERROR_IS_FATAL ANY)
  if(NOT EXISTS ${DIST_DIR})
    message(FATAL_ERROR "Building the page did not produce ${DIST_DIR}")
  endif()
  return()
endif()

set(PELMOR_PAGE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/../page)
set(PELMOR_PAGE_DIST ${CMAKE_CURRENT_SOURCE_DIR}/../dist CACHE PATH
  "The page's build output that the program embeds")

add_executable(embed_assets ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

# Writes <output>, a source defining `const pelmor::AssetTable& <function>()` with every file of
# <folder>. It is written again when a file of the folder changes, or the list of files does
# (the glob is checked at every build).
function(pelmor_asset_table output folder function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
  add_custom_command(
    OUTPUT ${output}
    COMMAND embed_assets ${folder} ${output} ${function}
    DEPENDS embed_assets ${files} ${ARGN}
    COMMENT "Embedding the page files of ${folder}"
    VERBATIM)
endfunction()

# Builds the page when its output does not exist yet; a target that needs the table depends on
# it, so that it runs before the table is written.
add_custom_target(pelmor_page
  COMMAND ${CMAKE_COMMAND} -DPELMOR_PAGE_STEP=ON -DPAGE_DIR=${PELMOR_PAGE_DIR}
          -DDIST_DIR=${PELMOR_PAGE_DIST} -P ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Checking the page's build output"
  VERBATIM)

set(PELMOR_EMBEDDED_ASSETS ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
pelmor_asset_table(${PELMOR_EMBEDDED_ASSETS} ${PELMOR_PAGE_DIST} embedded_asset_table)
