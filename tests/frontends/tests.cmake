# The FUSE front end.
# Each test is one executable named after its source.
set(VAULTIX_FRONTENDS_TESTS
  drive_requests_test.cpp
  fuse_coherence_test.cpp
  fuse_mount_test.cpp
  fuse_posix_test.cpp
)
foreach(source ${VAULTIX_FRONTENDS_TESTS})
  get_filename_component(name ${source} NAME_WE)
  vaultix_test(${name} ${CMAKE_CURRENT_LIST_DIR}/${source})
endforeach()

# The FUSE mount's tests drive the mount through its library.
foreach(test drive_requests_test fuse_coherence_test fuse_mount_test fuse_posix_test)
  target_link_libraries(${test} PRIVATE vaultix_fuse_frontend)
endforeach()
