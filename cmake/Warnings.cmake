add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# A unity build includes sources into one another, so g++ takes a source's own anonymous-namespace
# types for types of a header.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
