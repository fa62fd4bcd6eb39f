# Compiler settings shared by every target, and the helpers that declare a library with its
# tests and benchmarks.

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
    set(_rig_filters "")
    # Windows of the program need the focus and the session bus's tray watcher to themselves:
    # these suites run with no other test beside them.
    set(_serial_filter "*ShellX11Rig.*:*ProgramInstancesX11Rig.*")
    foreach(pair ${QUILLSONG_RIG_LABELS})
        string(REPLACE "=" ";" kv ${pair})
        list(GET kv 0 suite)
        list(GET kv 1 label)
        # Tests on the display run one at a time (see testing/x11_rig.h). CTest holds them back
        # instead of starting them to queue for the display lock, where they would take a job
        # slot while waiting and could wait longer than any deadline of their own.
        set(_resource "")
        if(label STREQUAL "x11")
            set(_resource RESOURCE_LOCK quillsong-x11-display)
        endif()
        gtest_discover_tests(${exe} TEST_FILTER "*${suite}.*-${_serial_filter}" DISCOVERY_MODE
                             PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${label}" TIMEOUT 600
                             ${_resource})
        string(APPEND _rig_filters ":*${suite}.*")
    endforeach()
    gtest_discover_tests(${exe} TEST_FILTER "${_serial_filter}" DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 60 PROPERTIES LABELS x11 TIMEOUT 600 RUN_SERIAL TRUE)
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
function(quillsong_fuzz lib dir)
    file(GLOB _sources CONFIGURE_DEPENDS ${dir}/fuzz/*_fuzz.cpp)
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${dir})
    foreach(src ${_sources})
        get_filename_component(name ${src} NAME_WE)
        if(QUILLSONG_SANITIZE STREQUAL "fuzzer")
            add_executable(${name} ${src})
            target_link_libraries(${name} PRIVATE ${lib} quillsong_warnings)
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
