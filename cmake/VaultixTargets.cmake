# Compile settings shared by every target of the project.

if(VAULTIX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VAULTIX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VAULTIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VAULTIX_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Where an installed Vaultix keeps its loadable modules: `vaultix` looks
# for them in ../lib/vaultix/modules from its own folder.
include(GNUInstallDirs)
set(VAULTIX_MODULE_INSTALL_DIR lib/vaultix/modules)

# Installs a module (a driver, provider or scanner .VXD) beside the others.
function(vaultix_install_module target)
  install(TARGETS ${target} LIBRARY DESTINATION ${VAULTIX_MODULE_INSTALL_DIR})
endfunction()

# Warnings that every target of ours treats as errors.
function(vaultix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# The driver and its loadable modules run as ring-0 code: no exceptions and
# no run-time type information, like the kernel they were written for.
function(vaultix_ring0 target)
  vaultix_warnings(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# A GoogleTest executable registered with CTest, one test per TEST().
function(vaultix_test name)
  add_executable(${name} ${ARGN})
  vaultix_warnings(${name})
  target_link_libraries(${name} PRIVATE vaultix_test_support GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
