target_compile_definitions(integration_kovahost_test PRIVATE KOVAHOST_PATH="$<TARGET_FILE:kovahost>")
add_dependencies(integration_kovahost_test kovahost)
