# Failures injected into a whole machine.
vaultix_tests(
  failing_store_test.cpp
  fault_sweep_test.cpp
)
