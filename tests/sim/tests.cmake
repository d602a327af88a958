# The engine under the seeded scheduler.
vaultix_tests(
  sim_scheduler_test.cpp
  simulation_test.cpp
)
