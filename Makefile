BUILD ?= build
TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
# Tests run two more at a time than there are cores (twice as many on two):
# the store's suites, the longest, spend most of their time waiting on its
# processes, sockets and timers (a quarter to a third of a processor each), so
# at one a core the processors stood mostly idle. Not more: each holds hundreds
# of megabytes under AddressSanitizer.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
EXAMPLE ?= examples/hello.quillmarsh
# The plain tree keeps full debug information for a debugger. CI reads none of
# it: there it keeps line tables only, as the sanitizer trees do, which makes the
# optimised compile a quarter cheaper and its objects an eighth of the size.
ifneq ($(CI),)
PLAIN_DEBUG ?= -g1
else
PLAIN_DEBUG ?= -g
endif

.PHONY: deps configure build test build-tsan test-tsan build-asan test-asan fuzz run bench clean

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $(PLAIN_DEBUG) -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $(PLAIN_DEBUG) -DNDEBUG" >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The sanitizer trees build, one after the other, while the plain tree's tests
# run, and the AddressSanitizer tree goes on building while the ThreadSanitizer
# tests run: most tests wait on processes, sockets and timers, and every test
# holds beside a parallel build. The builds are niced, so the tests keep the
# processor when they want it; their output goes to $(BUILD)/build-tsan.log and
# $(BUILD)/build-asan.log, shown when one fails. The time-outs only catch a hung
# test: a whole suite of the store's can take minutes on a busy machine.
test: build
	@rm -f $(BUILD)/build-tsan.status; \
	( nice $(MAKE) --no-print-directory build-tsan >$(BUILD)/build-tsan.log 2>&1; echo $$? >$(BUILD)/build-tsan.status; \
	  nice $(MAKE) --no-print-directory build-asan >$(BUILD)/build-asan.log 2>&1 ) & builds=$$!; \
	(cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(TEST_JOBS) --timeout 900); plain=$$?; \
	while [ ! -s $(BUILD)/build-tsan.status ] && kill -0 $$builds 2>/dev/null; do sleep 2; done; \
	if [ "$$(cat $(BUILD)/build-tsan.status 2>/dev/null)" = 0 ]; then tsan=0; \
	else tail -n 100 $(BUILD)/build-tsan.log; echo "make build-tsan failed"; tsan=1; fi; \
	[ $$plain -eq 0 ] && [ $$tsan -eq 0 ] && $(MAKE) --no-print-directory test-tsan; tsan=$$?; \
	if ! wait $$builds; then tail -n 100 $(BUILD)/build-asan.log; echo "make build-asan failed"; exit 1; fi; \
	[ $$tsan -eq 0 ] && $(MAKE) --no-print-directory test-asan

# A sanitizer tree no run has timed yet starts its tests in the order of the
# plain tree's times (ctest's cost data; the names are the same), so its
# longest suites start first instead of last.
seed_costs = if [ ! -s $(1)/Testing/Temporary/CTestCostData.txt ] && [ -s $(BUILD)/Testing/Temporary/CTestCostData.txt ]; then \
	  mkdir -p $(1)/Testing/Temporary && cp $(BUILD)/Testing/Temporary/CTestCostData.txt $(1)/Testing/Temporary/; fi

# Only the tests labelled "concurrency" are built under ThreadSanitizer.
build-tsan: deps
	@cmake --preset tsan >/dev/null
	@targets=$$(cmake --build $(TSAN_BUILD) --target help | sed -n 's/^\(test_[a-z]*_concurrency\):.*/\1/p'); \
	  if [ -n "$$targets" ]; then cmake --build $(TSAN_BUILD) -j $(JOBS) --target $$targets; fi

# The tests labelled "concurrency" run again under ThreadSanitizer.
test-tsan: build-tsan
	@$(call seed_costs,$(TSAN_BUILD))
	@cd $(TSAN_BUILD) && if ctest -N -L concurrency | grep -q "Total Tests: [1-9]"; then \
	  QT_QPA_PLATFORM=offscreen TSAN_OPTIONS="suppressions=$(CURDIR)/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -L concurrency -j $(TEST_JOBS) --timeout 1200; \
	else echo "no concurrency tests"; fi

# Compiled unoptimised (see CMakePresets.json): instrumented and optimised, this
# tree cost more to build than the plain one, while its tests spend most of
# their time waiting on processes, sockets and timers, not computing.
build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# Every test again under AddressSanitizer + UndefinedBehaviorSanitizer, leaks
# detected at exit (lsan.supp: leaks inside system libraries only).
test-asan: build-asan
	@$(call seed_costs,$(ASAN_BUILD))
	cd $(ASAN_BUILD) && QT_QPA_PLATFORM=offscreen \
	  ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 detect_stack_use_after_return=0" \
	  LSAN_OPTIONS="suppressions=$(CURDIR)/lsan.supp print_suppressions=0" \
	  UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
	  ctest --output-on-failure -j $(TEST_JOBS) --timeout 900

# The libFuzzer targets of fuzz/, built with clang, each run for FUZZ_SECONDS
# from its seed corpus (new inputs go to $(FUZZ_BUILD)/corpus); undefined behaviour
# stops a run like a crash. Not part of `make test`.
fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUILLMARSH_FUZZ=ON -DQUILLMARSH_BENCH=OFF >/dev/null
	@targets=$$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$$//'); \
	  cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $$targets && \
	  for t in $$targets; do \
	    name=$${t#fuzz_}; mkdir -p $(FUZZ_BUILD)/corpus/$$name; \
	    QT_QPA_PLATFORM=offscreen UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	      LSAN_OPTIONS="suppressions=$(CURDIR)/lsan.supp print_suppressions=0" $(FUZZ_BUILD)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 \
	      $(FUZZ_BUILD)/corpus/$$name fuzz/corpus/$$name || exit 1; \
	  done

run: build
	@bash scripts/run.sh $(BUILD) $(EXAMPLE)

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; \
	for s in bench/*.sh; do [ -f "$$s" ] && BUILD=$(BUILD) bash "$$s"; done; true

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
