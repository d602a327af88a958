# The ring-3 tools: command, daemon, protocol.
vaultix_tests(
  command_line_test.cpp
  control_protocol_test.cpp
  daemon_service_test.cpp
  debian_package_test.cpp
  demo_test.cpp
  driver_client_test.cpp
  edit_versions_test.cpp
  filed_versions_test.cpp
  history_test.cpp
  host_restore_test.cpp
  install_test.cpp
  mount_safety_test.cpp
  pg_daemon_test.cpp
  pg_store_path_test.cpp
  pg_store_status_test.cpp
  progress_test.cpp
  scanner_files_test.cpp
  store_config_test.cpp
  store_health_test.cpp
  vaultixd_test.cpp
)

# The tests that talk the control protocol, several of them to the built
# daemon and command.
foreach(test control_protocol_test vaultixd_test history_test store_health_test demo_test pg_daemon_test)
  target_link_libraries(${test} PRIVATE vaultix_control)
  add_dependencies(${test} vaultix vaultixd)
endforeach()
target_link_libraries(mount_safety_test PRIVATE vaultix_mount_safety)
target_link_libraries(progress_test PRIVATE vaultix_cli_output)
target_link_libraries(pg_store_path_test PRIVATE vaultix_control)
target_link_libraries(scanner_files_test PRIVATE vaultix_scanner_files)
# The host side of a restore is tested on its own, in the daemon's library.
target_link_libraries(host_restore_test PRIVATE vaultix_daemon)
# The daemon's status of a PostgreSQL store's server, asked of real servers.
target_link_libraries(pg_store_status_test PRIVATE vaultix_daemon)
# How a deleted copy's filed versions are named and matched to it.
target_link_libraries(filed_versions_test PRIVATE vaultix_daemon)
