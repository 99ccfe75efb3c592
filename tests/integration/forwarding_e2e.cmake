target_compile_definitions(integration_forwarding_e2e_test PRIVATE
  KOVA_HTTP_EXCHANGE="${CMAKE_SOURCE_DIR}/tests/support/http_exchange.py")
