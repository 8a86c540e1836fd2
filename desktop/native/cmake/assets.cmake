# The page's build output (desktop/dist), embedded into the program as its asset table.
#
# Included by the build, this file defines the generator tool and the rule that writes the table.
# Run with `cmake -DPELMOR_PAGE_STEP=ON -DPAGE_DIR=... -DDIST_DIR=... -DSTAMP=... -P assets.cmake`,
# it builds the page when its output is missing or older than one of the page's sources, and then
# touches STAMP, which the table's rule depends on.

# True (in `out`) when DIST_DIR/index.html is missing or a page source is newer than it. The
# installed packages and the page tests' output are no sources.
function(pelmor_page_is_stale out)
  set(document ${DIST_DIR}/index.html)
  if(NOT EXISTS ${document})
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  file(GLOB entries LIST_DIRECTORIES true ${PAGE_DIR}/*)
  foreach(entry ${entries})
    get_filename_component(name ${entry} NAME)
    if(name STREQUAL "node_modules" OR name STREQUAL "test-output")
      continue()
    endif()
    if(IS_DIRECTORY ${entry})
      file(GLOB_RECURSE sources ${entry}/*)
    else()
      set(sources ${entry})
    endif()
    foreach(source ${sources})
      if(${source} IS_NEWER_THAN ${document})
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

if(PELMOR_PAGE_STEP)
  pelmor_page_is_stale(stale)
  if(stale AND NOT EXISTS ${PAGE_DIR}/package.json)
    if(EXISTS ${DIST_DIR}/index.html)
      set(stale FALSE) # An output without its sources is taken as it is.
    else()
      message(FATAL_ERROR "The page's output ${DIST_DIR} is missing and ${PAGE_DIR} holds no page to build")
    endif()
  endif()
  if(stale)
    find_program(NPM npm REQUIRED)
    # Builds of other build folders may want the page at the same time; one builds it, the
    # others find it fresh once they hold the lock. The lock is a file of its own: CMake empties
    # the file it locks.
    file(LOCK ${DIST_DIR}.lock GUARD PROCESS TIMEOUT 600)
    pelmor_page_is_stale(stale)
  endif()
  if(stale)
    if(NOT EXISTS ${PAGE_DIR}/node_modules)
      execute_process(COMMAND ${NPM} ci WORKING_DIRECTORY ${PAGE_DIR} COMMAND_ERROR_IS_FATAL ANY)
    endif()
    execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${PAGE_DIR} COMMAND_ERROR_IS_FATAL ANY)
    if(NOT EXISTS ${DIST_DIR}/index.html)
      message(FATAL_ERROR "Building the page did not produce ${DIST_DIR}/index.html")
    endif()
  endif()
  # The table is written again only after the stamp changes, that is when the page was built
  # here; a change to the output itself is seen through the table's own dependencies.
  if(stale OR NOT EXISTS ${STAMP})
    file(TOUCH ${STAMP})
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

# Builds the page when its output is missing or stale. It runs at every build, before the table
# is written; the table depends on its stamp, because a page built during this build is not seen
# through the output's files, whose times the build tool took before it started.
set(PELMOR_PAGE_STAMP ${CMAKE_BINARY_DIR}/generated/page.stamp)
add_custom_target(pelmor_page
  COMMAND ${CMAKE_COMMAND} -DPELMOR_PAGE_STEP=ON -DPAGE_DIR=${PELMOR_PAGE_DIR}
          -DDIST_DIR=${PELMOR_PAGE_DIST} -DSTAMP=${PELMOR_PAGE_STAMP} -P ${CMAKE_CURRENT_LIST_FILE}
  BYPRODUCTS ${PELMOR_PAGE_STAMP}
  COMMENT "Checking the page's build output"
  VERBATIM)

set(PELMOR_EMBEDDED_ASSETS ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
pelmor_asset_table(${PELMOR_EMBEDDED_ASSETS} ${PELMOR_PAGE_DIST} embedded_asset_table
  ${PELMOR_PAGE_STAMP})
