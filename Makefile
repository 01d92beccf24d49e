# Quick start: `make demo` runs the driver; `make test` runs every test.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all setup build test test-unit test-asan fuzz demo bench clean

all: build

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-asan

# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTM_SANITIZE=ON -DTM_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target unit_tests
	@ctest --test-dir $(ASAN_BUILD) -L unit --output-on-failure -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS; failing inputs go to tests/fuzz/<target>/.
fuzz: setup
	@bash scripts/setup.sh fuzz
	@bash scripts/fuzz.sh "$(FUZZ_BUILD)" "$(FUZZ_SECONDS)"

demo: build
	@MQ=$(MQ) bash scripts/demo.sh

bench: build
	@bash scripts/bench.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
