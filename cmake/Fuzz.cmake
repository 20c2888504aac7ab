# libFuzzer builds (-DQM_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16): every library is compiled with
# coverage feedback for the fuzzer and with AddressSanitizer and UndefinedBehaviorSanitizer; only
# the targets in tests/fuzz link the fuzzer's driver.
if(NOT QM_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "QM_FUZZ needs clang 16 or newer, e.g. -DCMAKE_CXX_COMPILER=clang++-16 "
                      "-DCMAKE_C_COMPILER=clang-16 (found ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION})")
endif()
# libstdc++ 12 declares std::expected only when __cpp_concepts announces conditionally trivial
# special members. clang implements them from 16 on (older versions cannot compile that header at
# all) but reports the older value of the macro before 19.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>"
                      "$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
