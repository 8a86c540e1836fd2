include(${CMAKE_CURRENT_LIST_DIR}/assets.cmake)

# The program: its entry, the library and the generated table of the page's files, which belongs
# to this target only.
add_executable(pelmor-zodizer src/main.cpp ${PELMOR_EMBEDDED_ASSETS})
target_link_libraries(pelmor-zodizer PRIVATE pelmor_app)
add_dependencies(pelmor-zodizer pelmor_page)
