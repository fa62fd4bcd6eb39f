# Compiler settings shared by every target, and the helpers that declare a library with its
# tests and benchmarks.

# lld links the sanitizer builds' test executables, some 400 MB each, about three times faster
# than the default linker.
add_link_options(-fuse-ld=lld)

# Line tables alone compile about an eighth faster than full debug information and link faster
# still; the sanitizers' reports keep file and line. Given after the build type's -g, this level
# is the one used.
if(QUILLSONG_LINE_TABLES_ONLY AND CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
    add_compile_options(-g1)
endif()

add_library(quillsong_warnings INTERFACE)
target_compile_options(quillsong_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wmissing-declarations
    # Floating-point results are pinned (the resampler is bit-exact): no fused multiply-add.
    -ffp-contract=off)
if(QUILLSONG_WERROR)
    target_compile_options(quillsong_warnings INTERFACE -Werror)
endif()

add_library(quillsong_sanitizers INTERFACE)
if(QUILLSONG_SANITIZE STREQUAL "address")
    set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_compile_options(quillsong_sanitizers INTERFACE ${_san})
    target_link_options(quillsong_sanitizers INTERFACE ${_san})
elseif(QUILLSONG_SANITIZE STREQUAL "thread")
    set(_san -fsanitize=thread -fno-omit-frame-pointer)
    target_compile_options(quillsong_sanitizers INTERFACE ${_san})
    target_link_options(quillsong_sanitizers INTERFACE ${_san})
elseif(QUILLSONG_SANITIZE STREQUAL "fuzzer")
    # libFuzzer's coverage goes into every library; only the fuzz executables link its main.
    set(_san -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
    target_compile_options(quillsong_sanitizers INTERFACE ${_san})
    target_link_options(quillsong_sanitizers INTERFACE -fsanitize=address,undefined)
    add_custom_target(quillsong_fuzzers)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # libstdc++ 12 offers <expected> only to compilers that announce the whole of C++20 concepts;
    # the clang that builds the fuzz targets implements what <expected> needs but does not say so.
    add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()

# quillsong_library(NAME SOURCES ... [LINK ...] [PRIVATE_LINK ...]): a static library from the
# sources listed (relative to the calling folder), with headers included as "DIR/file.h" from the
# project root. LINK is part of the library's interface; PRIVATE_LINK (system libraries a backend
# wraps) is not.
function(quillsong_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LINK;PRIVATE_LINK" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LINK} quillsong_sanitizers
                          PRIVATE ${ARG_PRIVATE_LINK} quillsong_warnings)
endfunction()

# quillsong_test_display(EXECUTABLE): CTest runs each test of the executable through
# scripts/with-x11-rig, which gives the tests of suites named *X11Rig and *WebRig a display and a
# session bus of their own, so that they run side by side.
function(quillsong_test_display exe)
    set_target_properties(${exe} PROPERTIES
                          CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/with-x11-rig)
endfunction()

# Test suites whose names end in one of these words need a rig; their tests carry the label.
set(QUILLSONG_RIG_LABELS PulseRig=audio X11Rig=x11 WebRig=web HttpsRig=net)

# quillsong_tests(LIBRARY): one GoogleTest executable from LIBRARY's tests/*.cpp. Every test
# carries the label "unit"; suites named *PulseRig, *X11Rig, ... carry their rig's label instead,
# and suites named *Threads carry "threads" instead (they run again under ThreadSanitizer). Each
# test gets one label: test discovery splits a list of labels into separate properties.
function(quillsong_tests lib dir)
    if(NOT QUILLSONG_TESTS)
        return()
    endif()
    file(GLOB _sources CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
    if(QUILLSONG_SANITIZE STREQUAL "thread")
        # The ThreadSanitizer build runs only the suites named *Threads: it compiles only the test
        # files that hold one, and the helpers without tests of their own that they may use.
        set(_threaded "")
        foreach(src ${_sources})
            file(STRINGS ${src} _threads REGEX "^TEST(_F|_P)?\\([A-Za-z0-9]*Threads,")
            file(STRINGS ${src} _any REGEX "^TEST(_F|_P)?\\(")
            if(_threads OR NOT _any)
                list(APPEND _threaded ${src})
            endif()
        endforeach()
        set(_sources ${_threaded})
    endif()
    if(NOT _sources)
        return()
    endif()
    set(exe ${lib}_tests)
    add_executable(${exe} ${_sources})
    target_link_libraries(${exe} PRIVATE ${lib} quillsong_testing GTest::gmock GTest::gtest_main
                          quillsong_warnings)
    target_compile_definitions(${exe} PRIVATE
        QUILLSONG_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        QUILLSONG_BINARY_DIR="${PROJECT_BINARY_DIR}")
    quillsong_test_display(${exe})
    set(_rig_filters "")
    foreach(pair ${QUILLSONG_RIG_LABELS})
        string(REPLACE "=" ";" kv ${pair})
        list(GET kv 0 suite)
        list(GET kv 1 label)
        gtest_discover_tests(${exe} TEST_FILTER "*${suite}.*" DISCOVERY_MODE PRE_TEST
                             DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${label}" TIMEOUT 600)
        string(APPEND _rig_filters ":*${suite}.*")
    endforeach()
    # ThreadSanitizer's memmem marks the whole rest of the text as read at every call, which
    # makes a search through a long text with many hits quadratic (minutes for the dictionary's
    # 1 MiB limit case); the texts searched belong to one thread.
    set(_environment "")
    if(QUILLSONG_SANITIZE STREQUAL "thread")
        set(_environment ENVIRONMENT "TSAN_OPTIONS=intercept_memmem=0")
    endif()
    gtest_discover_tests(${exe} TEST_FILTER "*Threads.*" DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threads TIMEOUT 600
                         ${_environment})
    gtest_discover_tests(${exe} TEST_FILTER "-*Threads.*${_rig_filters}" DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit" TIMEOUT 600)
endfunction()

# quillsong_bench(LIBRARY DIR): one Google Benchmark executable from DIR/bench/*.cpp, built only
# when QUILLSONG_BENCH is on and never registered with CTest.
function(quillsong_bench lib dir)
    if(NOT QUILLSONG_BENCH)
        return()
    endif()
    file(GLOB _sources CONFIGURE_DEPENDS ${dir}/bench/*.cpp)
    if(NOT _sources)
        return()
    endif()
    set(exe ${lib}_bench)
    add_executable(${exe} ${_sources})
    target_link_libraries(${exe} PRIVATE ${lib} quillsong_testing benchmark::benchmark
                          GTest::gtest PkgConfig::SAMPLERATE PkgConfig::SOXR quillsong_warnings)
    target_compile_definitions(${exe} PRIVATE QUILLSONG_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                               QUILLSONG_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set_property(GLOBAL APPEND PROPERTY QUILLSONG_BENCHES ${exe})
endfunction()

# Where `make build-fuzz` puts the libFuzzer build (clang) that the fuzz tests run.
set(QUILLSONG_FUZZ_DIR "${PROJECT_SOURCE_DIR}/build/fuzz" CACHE PATH
    "Build folder of the libFuzzer targets")

# quillsong_fuzz(LIBRARY DIR): every DIR/fuzz/NAME_fuzz.cpp is a libFuzzer target. The fuzzing
# build (QUILLSONG_SANITIZE=fuzzer, clang) builds them; the test build runs each one briefly as a
# CTest test (label "fuzz") from its seed corpus DIR/fuzz/corpus/NAME_fuzz.
#
# quillsong_fuzz(LIBRARY DIR SOURCES ... LINK ...) builds each target from the library's sources
# listed (relative to DIR) and the libraries given instead of the whole library, so that the
# fuzzing build compiles only what its targets use.
function(quillsong_fuzz lib dir)
    cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
    file(GLOB _sources CONFIGURE_DEPENDS ${dir}/fuzz/*_fuzz.cpp)
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${dir})
    foreach(src ${_sources})
        get_filename_component(name ${src} NAME_WE)
        if(QUILLSONG_SANITIZE STREQUAL "fuzzer")
            if(ARG_SOURCES)
                list(TRANSFORM ARG_SOURCES PREPEND ${dir}/ OUTPUT_VARIABLE _own)
                add_executable(${name} ${src} ${_own})
                target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
                target_link_libraries(${name} PRIVATE ${ARG_LINK} quillsong_sanitizers
                                      quillsong_warnings)
            else()
                add_executable(${name} ${src})
                target_link_libraries(${name} PRIVATE ${lib} quillsong_warnings)
            endif()
            target_link_options(${name} PRIVATE -fsanitize=fuzzer)
            add_dependencies(quillsong_fuzzers ${name})
        elseif(QUILLSONG_TESTS)
            add_test(NAME ${name}
                     COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/run-fuzz
                             ${QUILLSONG_FUZZ_DIR}/${_rel}/${name} ${dir}/fuzz/corpus/${name})
            set_tests_properties(${name} PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 120)
        endif()
    endforeach()
endfunction()
