# Front door: `make` builds everything into build/, `make check` runs every test.

BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

# The steps of a target run in order; the parallelism is inside cmake/ctest.
.NOTPARALLEL:
.PHONY: all configure deps check bench fuzz soak coverage kernel-check interleave sequences clean

# cmake and ctest get their own -j; keep this make's jobserver away from them.
RUN = env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL

# Without the AArch64 cross compiler the configure step leaves the arm64
# object out and says so in one line among many; one removed after the
# configure fails the build. Either way, say it where it is seen: at the end.
ARM64_NOTE = cache=$(BUILD)/CMakeCache.txt; gone=; \
	for t in KCXX KLD KOBJDUMP; do \
		p=$$(sed -n "s/^KIV_$${t}_arm64:FILEPATH=//p" $$cache 2>/dev/null); \
		[ -x "$$p" ] || gone=1; \
	done; \
	if [ -f $$cache ] && [ -n "$$gone" ]; then \
		echo ""; \
		echo "NOTE: no AArch64 kernel object ($(BUILD)/kivcore-arm64.o): the AArch64 cross"; \
		echo "      compiler (aarch64-linux-gnu-g++, -ld, -objdump) is not installed."; \
		echo "      Run 'make deps' as root to install it; 'make check' needs it."; \
	fi

all: configure
	@$(RUN) cmake --build $(BUILD) --parallel $(JOBS) || { $(ARM64_NOTE); exit 1; }
	@$(ARM64_NOTE)

configure:
	$(RUN) cmake -S . -B $(BUILD) -DKIV_JOBS=$(JOBS) $(CMAKE_ARGS)

deps:
	bash tools/install-deps.sh

# The tests need the arm64 object as much as the x86-64 one.
check: CMAKE_ARGS += -DKIV_REQUIRE_ARM64=ON
check: deps all
	cd $(BUILD) && $(RUN) ctest --output-on-failure --no-tests=error -j$(JOBS)

bench:
	@if ls bench/*.cpp >/dev/null 2>&1; then \
		$(MAKE) all && $(RUN) cmake --build $(BUILD) --target run-bench; \
	else \
		echo "bench: no benchmarks yet, nothing to run"; \
	fi

fuzz:
	@if ls fuzz/*.cpp >/dev/null 2>&1; then \
		$(MAKE) all && $(RUN) cmake --build $(BUILD) --target run-fuzz; \
	else \
		echo "fuzz: no fuzz harnesses yet, nothing to run"; \
	fi

# The stress programs, long: SOAK_TARGET wake-up rounds (default 10^6) or
# SOAK_SECONDS, SOAK_JOBS passes side by side; see tools/soak.sh.
soak: all
	bash tools/soak.sh $(BUILD)

# Every pair of calls of the explorer's table, at every preemption point of
# the first, the second made by a sibling thread and by another process;
# INTERLEAVE_JOBS shards side by side. See tools/interleave.sh.
interleave: configure
	$(RUN) cmake --build $(BUILD) --parallel $(JOBS) --target interleave_pairs
	bash tools/interleave.sh $(BUILD)

# Every sequence of up to three calls and board events of the sequence
# explorer from every start state, and long random ones shrunk to the
# shortest failure, held to its model of a channel; SEQUENCES_JOBS shards.
# See tools/sequences.sh.
sequences: configure
	$(RUN) cmake --build $(BUILD) --parallel $(JOBS) --target sequence_explorer
	bash tools/sequences.sh $(BUILD)

# The suite and the corpus replay built with clang's coverage; a table of
# driver/ per file and HTML in $(BUILD)/coverage/html. Not part of check.
COVERAGE_BUILD ?= $(BUILD)/coverage
coverage:
	$(RUN) cmake -S . -B $(COVERAGE_BUILD) -DKIV_SUITE_ONLY=ON -DKIV_COVERAGE=ON \
		-DCMAKE_CXX_COMPILER=clang++
	$(RUN) cmake --build $(COVERAGE_BUILD) --parallel $(JOBS)
	bash tools/coverage.sh $(COVERAGE_BUILD) $(JOBS)

# The module with the project's OS layer loaded, driven and unloaded in a
# lockdep/KASAN/kmemleak debug kernel under QEMU; see tools/kernel-check.sh.
# Not part of check: the first run builds the kernel.
kernel-check:
	bash tools/kernel-check.sh $(BUILD)

clean:
	rm -rf $(BUILD)
