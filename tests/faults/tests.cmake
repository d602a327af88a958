# Failures injected into a whole machine.
# Each test is one executable named after its source.
set(VAULTIX_FAULTS_TESTS
  failing_store_test.cpp
  fault_sweep_test.cpp
)
foreach(source ${VAULTIX_FAULTS_TESTS})
  get_filename_component(name ${source} NAME_WE)
  vaultix_test(${name} ${CMAKE_CURRENT_LIST_DIR}/${source})
endforeach()
