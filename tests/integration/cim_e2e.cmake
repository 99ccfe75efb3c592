target_compile_definitions(integration_cim_e2e_test PRIVATE KOVAHOST_PATH="$<TARGET_FILE:kovahost>"
  KOVA_HTTP_EXCHANGE="${CMAKE_SOURCE_DIR}/tests/support/http_exchange.py"
  KOVA_CIM_ANSWER="${CMAKE_SOURCE_DIR}/tests/support/cim_answer.py")
add_dependencies(integration_cim_e2e_test kovahost)
