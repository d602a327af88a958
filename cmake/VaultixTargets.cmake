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

# Where an installed Vaultix keeps its own files: the shared platform in
# lib/vaultix (private to the programs and modules, found through their
# run path), the loadable modules in lib/vaultix/modules, where `vaultix`
# looks for them from its own folder (../lib/vaultix/modules).
include(GNUInstallDirs)
set(VAULTIX_LIBRARY_INSTALL_DIR lib/vaultix)
set(VAULTIX_MODULE_INSTALL_DIR lib/vaultix/modules)

# Installs a program into bin, finding the platform from there.
function(vaultix_install_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${VAULTIX_LIBRARY_INSTALL_DIR}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# Installs a module (a driver, provider or scanner .VXD) beside the others.
function(vaultix_install_module target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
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

# One test per source listed (paths relative to the calling list file's
# folder), each named after its file.
function(vaultix_tests)
  foreach(source ${ARGN})
    get_filename_component(name ${source} NAME_WE)
    vaultix_test(${name} ${CMAKE_CURRENT_LIST_DIR}/${source})
  endforeach()
endfunction()
