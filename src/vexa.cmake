# The service binary. Link the top-level modules it dispatches to.
add_executable(vexa ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(vexa PRIVATE vexa_base vexa_core_app vexa_cli)
