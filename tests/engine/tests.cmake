# The engine, folder by folder.
vaultix_tests(
  background/copy_failures_test.cpp
  background/snapshot_jobs_test.cpp
  background/version_rename_cut_test.cpp
  background/versions_test.cpp
  background/work_queues_test.cpp
  background/worker_test.cpp
  capture/handlers_test.cpp
  capture/held_back_files_test.cpp
  capture/range_set_test.cpp
  capture/tracked_files_test.cpp
  capture/unprotectable_names_test.cpp
  companions/scanner_test.cpp
  control/copy_repair_test.cpp
  control/engine_stats_test.cpp
  control/pm_api_test.cpp
  control/volumes_machine_test.cpp
  control/win32_control_test.cpp
  core/driver_machine_test.cpp
  core/driver_test.cpp
  core/hook_test.cpp
  core/kernel_services_test.cpp
  core/lists_test.cpp
  core/ring0_file_test.cpp
  volumes/config_files_test.cpp
  volumes/deleted_names_test.cpp
  volumes/file_services_test.cpp
  volumes/purge_test.cpp
  volumes/real_stores_test.cpp
  volumes/rules_test.cpp
  volumes/strings_test.cpp
  volumes/volume_registry_test.cpp
)

# The versions tests read version entries back with the daemon's reader.
target_link_libraries(versions_test PRIVATE vaultix_daemon)
target_link_libraries(version_rename_cut_test PRIVATE vaultix_daemon)
