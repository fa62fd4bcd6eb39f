# Every third-party library the project links, found once here.
find_package(Threads REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# X11: core protocol, XKB, XInput 2, XTest and XFixes; X-Resource for the input listener's
# tests; xkbcommon for the keysyms' characters.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xi xtst xres xfixes xkbcommon)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(EVDEV REQUIRED IMPORTED_TARGET libevdev)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)

# Benchmarks use the rig helpers of testing/, which report through GoogleTest.
if(QUILLSONG_TESTS OR QUILLSONG_BENCH)
    find_package(GTest REQUIRED)
endif()
if(QUILLSONG_BENCH)
    find_package(benchmark REQUIRED)
    pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
    pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
endif()
