# The virus scanner modules.
vaultix_tests(
  signatures_test.cpp
  zpcore_test.cpp
)

# The scanner's tests link its two modules' libraries.
foreach(test signatures_test zpcore_test)
  target_link_libraries(${test} PRIVATE zpcore zpeng32)
endforeach()
