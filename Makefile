# make run   - install what is missing, build, start Quillsong
# make test  - install what is missing, build with sanitizers, start the test rigs, run every test
# make bench - install what is missing, build optimised, run every benchmark
# make install - build the release and install it as ~/.local/opt/Quillsong with a menu entry

JOBS ?= $(shell nproc)
WERROR := $(if $(filter true,$(CI)),ON,OFF)
# CI reads the sanitizers' stack traces, never a debugger's locals: its builds carry line tables
# only, which compile and link faster. A developer's builds keep full debug information.
LINE_TABLES := $(if $(filter true,$(CI)),ON,OFF)
# Every build goes through ccache, with paths taken relative to the project root, so a clone in
# another folder (CI's fresh clone) reuses the objects of the last build on the machine.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Every tree takes these; all but the libFuzzer tree (clang) also take warnings as errors in CI.
CMAKE_EVERY := -DQUILLSONG_LINE_TABLES_ONLY=$(LINE_TABLES) \
	-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
CMAKE_COMMON := -DQUILLSONG_WERROR=$(WERROR) $(CMAKE_EVERY)

.PHONY: deps run install test bench build-test build-tsan build-fuzz build-release build-bench clean format-check

deps:
	@bash scripts/install-deps

build-release: deps
	@cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLSONG_TESTS=OFF $(CMAKE_COMMON) >/dev/null
	@cmake --build build/release -j $(JOBS) --target quillsong

run: build-release
	@./build/release/app/quillsong

install: build-release
	@bash scripts/install-bundle build/release

build-test: deps
	@cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DQUILLSONG_SANITIZE=address $(CMAKE_COMMON) >/dev/null
	@cmake --build build/test -j $(JOBS)

# ThreadSanitizer build of the libraries whose tests carry the "threads" label.
build-tsan: deps
	@cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DQUILLSONG_SANITIZE=thread $(CMAKE_COMMON) >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target quillsong_core_tests quillsong_app_tests \
		quillsong_platform_tests quillsong_shell_tests

# libFuzzer targets need clang; the test build runs each one for a few seconds.
build-fuzz: deps
	@cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLSONG_TESTS=OFF -DQUILLSONG_SANITIZE=fuzzer \
		$(CMAKE_EVERY) >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target quillsong_fuzzers

test: build-test build-tsan build-fuzz format-check
	@bash scripts/run-tests

build-bench: deps
	@cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQUILLSONG_TESTS=OFF -DQUILLSONG_BENCH=ON $(CMAKE_COMMON) >/dev/null
	@cmake --build build/bench -j $(JOBS)

bench: build-bench
	@bash scripts/run-benches

format-check:
	@bash scripts/format-check

clean:
	rm -rf build
