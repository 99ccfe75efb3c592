target_compile_definitions(integration_trust_e2e_test PRIVATE KOVAHOST_PATH="$<TARGET_FILE:kovahost>"
  KOVA_HTTP_EXCHANGE="${CMAKE_SOURCE_DIR}/tests/support/http_exchange.py")
add_dependencies(integration_trust_e2e_test kovahost)
