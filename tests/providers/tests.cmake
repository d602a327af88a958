# The store providers.
# Each test is one executable named after its source.
set(VAULTIX_PROVIDERS_TESTS
  dir_store_test.cpp
  provider_conformance_test.cpp
  vol_store_crash_test.cpp
  vol_store_module_test.cpp
  vol_store_test.cpp
  vol_store_threads_test.cpp
)
foreach(source ${VAULTIX_PROVIDERS_TESTS})
  get_filename_component(name ${source} NAME_WE)
  vaultix_test(${name} ${CMAKE_CURRENT_LIST_DIR}/${source})
endforeach()

# The volume store's own tests reach into its library.
foreach(test vol_store_crash_test vol_store_module_test vol_store_test vol_store_threads_test)
  target_link_libraries(${test} PRIVATE vxvol95)
endforeach()
