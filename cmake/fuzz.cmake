# Compiler settings of a fuzz build (LBSYNCD_FUZZ), set before the project's
# libraries are defined: the fuzz targets link those libraries, so every
# object carries libFuzzer's coverage and the sanitizers, not only the targets.
# Sets LBSYNCD_FUZZ_USABLE when the compiler can build the targets.
set(LBSYNCD_FUZZ_USABLE OFF)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(WARNING "fuzz targets need clang 16 or later; not building them with "
                  "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  return()
endif()
set(LBSYNCD_FUZZ_USABLE ON)

# libstdc++ 12 declares std::expected only when __cpp_concepts reports C++20's
# conditionally trivial special members. Clang 16 implements them but still
# reports the older value, so the value is raised when <expected> comes out
# empty; clang 14 and 15 lack them and cannot compile the code at all.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <expected>
#ifndef __cpp_lib_expected
#error no std::expected
#endif
int main() {}" LBSYNCD_HAVE_EXPECTED)
if(NOT LBSYNCD_HAVE_EXPECTED)
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()

# Coverage for libFuzzer everywhere; the fuzzer's own main only in the
# targets (fuzz/CMakeLists.txt), so that build tools still link and run.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
