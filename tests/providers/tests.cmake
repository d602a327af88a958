# The store providers.
vaultix_tests(
  dir_store_test.cpp
  pg_store_machine_test.cpp
  pg_store_test.cpp
  provider_conformance_test.cpp
  vol_store_crash_test.cpp
  vol_store_module_test.cpp
  vol_store_test.cpp
  vol_store_threads_test.cpp
)

# The volume store's own tests reach into its library.
foreach(test vol_store_crash_test vol_store_module_test vol_store_test vol_store_threads_test)
  target_link_libraries(${test} PRIVATE vxvol95)
endforeach()

# The PostgreSQL store's own tests reach into its library.
target_link_libraries(pg_store_test PRIVATE vxpg95)
