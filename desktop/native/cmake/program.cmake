add_executable(pelmor-zodizer src/main.cpp)
target_link_libraries(pelmor-zodizer PRIVATE pelmor_core)
