target_compile_definitions(integration_instances_test PRIVATE KOVAHOST_PATH="$<TARGET_FILE:kovahost>")
add_dependencies(integration_instances_test kovahost)
target_compile_definitions(integration_instances_test PRIVATE
                           FAKE_PEER_PATH="${CMAKE_CURRENT_SOURCE_DIR}/../support/fake_peer.py")
