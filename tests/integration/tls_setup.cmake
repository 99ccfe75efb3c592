target_compile_definitions(integration_tls_setup_test PRIVATE KOVAHOST_PATH="$<TARGET_FILE:kovahost>")
add_dependencies(integration_tls_setup_test kovahost)
