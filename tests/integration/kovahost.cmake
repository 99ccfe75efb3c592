target_compile_definitions(integration_kovahost_test PRIVATE KOVAHOST_PATH="$<TARGET_FILE:kovahost>")
add_dependencies(integration_kovahost_test kovahost)
target_compile_definitions(integration_kovahost_users_test PRIVATE KOVAHOST_PATH="$<TARGET_FILE:kovahost>")
add_dependencies(integration_kovahost_users_test kovahost)
target_compile_definitions(integration_kovahost_cookie_test PRIVATE KOVAHOST_PATH="$<TARGET_FILE:kovahost>"
  KOVA_HTTP_EXCHANGE="${CMAKE_SOURCE_DIR}/tests/support/http_exchange.py")
add_dependencies(integration_kovahost_cookie_test kovahost)
target_compile_definitions(integration_kovahost_options_test PRIVATE KOVAHOST_PATH="$<TARGET_FILE:kovahost>")
add_dependencies(integration_kovahost_options_test kovahost)
