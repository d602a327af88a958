# The platform: the machine the driver runs in.
# Each test is one executable named after its source.
set(VAULTIX_PLATFORM_TESTS
  fsd/aliases_test.cpp
  fsd/attributes_test.cpp
  fsd/confinement_test.cpp
  fsd/directories_on_the_way_test.cpp
  fsd/drive_name_requests_test.cpp
  fsd/drive_names_test.cpp
  fsd/errors_test.cpp
  fsd/find_test.cpp
  fsd/host_faults_test.cpp
  fsd/host_fsd_test.cpp
  fsd/locks_test.cpp
  fsd/mount_names_test.cpp
  fsd/name_index_test.cpp
  fsd/names_test.cpp
  fsd/namespace_test.cpp
  heap_test.cpp
  ifs/code_page_test.cpp
  ifs/ring0_calls_test.cpp
  machine_config_test.cpp
  machine_test.cpp
  processor_test.cpp
  profile_test.cpp
  registry_test.cpp
  threads_test.cpp
  timeouts_test.cpp
  vmm_info_test.cpp
  vxdldr_test.cpp
  win32/device_api_test.cpp
  win32/file_api_test.cpp
  win32/requests_test.cpp
)
foreach(source ${VAULTIX_PLATFORM_TESTS})
  get_filename_component(name ${source} NAME_WE)
  vaultix_test(${name} ${CMAKE_CURRENT_LIST_DIR}/${source})
endforeach()
