target_compile_definitions(integration_ports_concurrency_test PRIVATE
                           FAKE_PEER_PATH="${CMAKE_CURRENT_SOURCE_DIR}/../support/fake_peer.py")
