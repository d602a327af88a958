# End-to-end tests: the built programs through a real mount.
vaultix_tests(
  baseline_test.cpp
  crash_recovery_test.cpp
  folder_moves_test.cpp
  linux_names_test.cpp
  mount_posix_test.cpp
  pg_product_test.cpp
  programs_test.cpp
  real_programs_test.cpp
  scanner_mount_test.cpp
  store_faults_test.cpp
  store_permissions_test.cpp
  version_fsx_test.cpp
)

foreach(test crash_recovery_test programs_test pg_product_test)
  target_link_libraries(${test} PRIVATE vaultix_control)
  add_dependencies(${test} vaultix vaultixd)
endforeach()
# The tests that run xfstests' tools build them from the suites kept beside
# the source tree (../shared/fs-suites) when they are not built yet.
foreach(test linux_names_test real_programs_test folder_moves_test baseline_test version_fsx_test)
  target_compile_definitions(${test} PRIVATE VAULTIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endforeach()
