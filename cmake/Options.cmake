# Build options: warnings, sanitizers, which parts to build.

option(AW_BUILD_TESTS "Build the unit and end-to-end tests" ON)
option(AW_BUILD_BENCH "Build the benchmarks (Google Benchmark)" ON)
option(AW_BUILD_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
option(AW_WERROR "Treat warnings as errors" OFF)
set(AW_SANITIZE "" CACHE STRING "Sanitizer set: '', 'address' (ASan+UBSan) or 'thread' (TSan)")
set_property(CACHE AW_SANITIZE PROPERTY STRINGS "" address thread)

add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Function-pointer tables are filled by field name, a C++20 form both compilers accept.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-c++20-designator>)
endif()
if(AW_WERROR)
    add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT AW_SANITIZE STREQUAL "")
    # g++ 12 reports false maybe-uninitialized warnings inside std::regex
    # when sanitizers are on.
    add_compile_options(-Wno-maybe-uninitialized)
endif()

# lld links the many test programs several times faster than the system linker.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    find_program(AW_LLD ld.lld)
    if(AW_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
endif()

if(AW_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(AW_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT AW_SANITIZE STREQUAL "")
    message(FATAL_ERROR "AW_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(AW_BUILD_FUZZ AND AW_SANITIZE STREQUAL "thread")
    message(FATAL_ERROR "AW_BUILD_FUZZ goes with AW_SANITIZE empty or 'address'")
endif()

if(AW_BUILD_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "AW_BUILD_FUZZ needs clang (CC=clang CXX=clang++)")
    endif()
    # Every object gets coverage instrumentation; only fuzz targets link the fuzzer main.
    # In a tree already built with ASan the fuzz targets share its objects.
    add_compile_options(-fsanitize=fuzzer-no-link)
    if(NOT AW_SANITIZE STREQUAL "address")
        add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
        add_link_options(-fsanitize=address,undefined)
    endif()
endif()

# Unity build: each target's sources are compiled in batches, so the shared
# headers are parsed once a batch rather than once a file. CI (scripts/test.sh)
# turns it on; developers keep it off, so an edit recompiles one file and a
# file that compiles only in company is still caught by the plain build.
option(AW_UNITY_BUILD "Compile each target's sources in batches (faster full builds)" OFF)
set(AW_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of the unity build")
if(AW_UNITY_BUILD)
    set(CMAKE_UNITY_BUILD ON)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE ${AW_UNITY_BATCH_SIZE})
endif()
