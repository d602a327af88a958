# The FUSE front end.
vaultix_tests(
  drive_requests_test.cpp
  fuse_coherence_test.cpp
  fuse_mount_test.cpp
  fuse_posix_test.cpp
)

# The FUSE mount's tests drive the mount through its library.
foreach(test drive_requests_test fuse_coherence_test fuse_mount_test fuse_posix_test)
  target_link_libraries(${test} PRIVATE vaultix_fuse_frontend)
endforeach()
