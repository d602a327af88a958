# The shared test helpers themselves.
# Each test is one executable named after its source.
set(VAULTIX_SUPPORT_TESTS
  fake_provider_test.cpp
  provider_wrapper_test.cpp
  support_helpers_test.cpp
)
foreach(source ${VAULTIX_SUPPORT_TESTS})
  get_filename_component(name ${source} NAME_WE)
  vaultix_test(${name} ${CMAKE_CURRENT_LIST_DIR}/${source})
endforeach()
