# The two set-up commands: `make run` and `make test`. Everything else is a helper.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# The tests wait on servers, browsers and timers for about a third of their time, so on two
# processors three at once keep them busy (428 s with 2 at once, 350 s with 3, 373 s with 4);
# on eight, the sanitized processes' starts and page faults slow each other down far more than
# the processors' count says (a suite of 6 s alone took 127 s among eleven others), and fewer
# at once finish sooner: 237 s with 12, 224 s with 8, 212 s with 6, 231 s with 4.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) / 2 + 2 )))
WERROR := $(if $(CI),-DTAVERMOSS_WERROR=ON,)
# Let ccache share objects between checkouts in different folders (CI clones afresh).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: run test deps test-deps build-dev build-tsan build-release fuzz bench tidy clean

# What building and running need; test-deps adds the test tools, the browser tests' among them.
deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

build-dev: test-deps
	cmake --preset dev $(WERROR) >/dev/null
	cmake --build --preset dev -j $(JOBS)

# The packages with their own threads and locks, under ThreadSanitizer.
build-tsan: test-deps
	cmake --preset tsan $(WERROR) >/dev/null
	cmake --build --preset tsan -j $(JOBS)

build-release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target tavermoss

# The fuzz smoke run goes first so that CTest's summary is the last thing printed.
test: build-dev build-tsan
	JOBS=$(JOBS) scripts/fuzz ci
	ctest --preset tsan -j $(JOBS)
	ctest --preset dev -j $(TEST_JOBS)

run: build-release
	@scripts/run-local

fuzz: test-deps
	scripts/fuzz build

bench: deps
	scripts/bench

# clang-tidy with the checks of .clang-tidy over every translation unit; CI runs it after the tests.
tidy: test-deps
	JOBS=$(JOBS) scripts/tidy

clean:
	rm -rf build
