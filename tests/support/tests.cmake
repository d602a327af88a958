# The shared test helpers themselves.
vaultix_tests(
  fake_provider_test.cpp
  pg_server_test.cpp
  provider_wrapper_test.cpp
  support_helpers_test.cpp
)
