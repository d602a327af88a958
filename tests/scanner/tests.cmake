# The virus scanner modules.
# Each test is one executable named after its source.
set(VAULTIX_SCANNER_TESTS
  signatures_test.cpp
  zpcore_test.cpp
)
foreach(source ${VAULTIX_SCANNER_TESTS})
  get_filename_component(name ${source} NAME_WE)
  vaultix_test(${name} ${CMAKE_CURRENT_LIST_DIR}/${source})
endforeach()

# The scanner's tests link its two modules' libraries.
foreach(test signatures_test zpcore_test)
  target_link_libraries(${test} PRIVATE zpcore zpeng32)
endforeach()
