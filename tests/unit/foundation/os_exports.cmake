target_link_libraries(foundation_os_exports_test PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(foundation_os_exports_test PRIVATE KOVA_LIBRARY_PATH="$<TARGET_FILE:TnxKOVA>")
add_dependencies(foundation_os_exports_test TnxKOVA)
