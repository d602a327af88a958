# The engine with real stores.
vaultix_tests(
  directory_rename_test.cpp
  find_restore_test.cpp
  large_offset_test.cpp
  long_names_test.cpp
  protection_test.cpp
  purge_store_test.cpp
  random_protection_test.cpp
  scanner_protection_test.cpp
  version_moves_test.cpp
  version_purge_test.cpp
  versions_store_test.cpp
)

# The versions tests read version entries back with the daemon's reader.
target_link_libraries(versions_store_test PRIVATE vaultix_daemon)
target_link_libraries(version_moves_test PRIVATE vaultix_daemon)
target_link_libraries(version_purge_test PRIVATE vaultix_daemon)
