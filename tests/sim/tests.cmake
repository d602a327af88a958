# The engine under the seeded scheduler.
# Each test is one executable named after its source.
set(VAULTIX_SIM_TESTS
  sim_scheduler_test.cpp
  simulation_test.cpp
)
foreach(source ${VAULTIX_SIM_TESTS})
  get_filename_component(name ${source} NAME_WE)
  vaultix_test(${name} ${CMAKE_CURRENT_LIST_DIR}/${source})
endforeach()
