target_link_libraries(server_library_exports_test PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(server_library_exports_test PRIVATE KOVA_LIBRARY_PATH="$<TARGET_FILE:TnxKOVA>")
add_dependencies(server_library_exports_test TnxKOVA)
