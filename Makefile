BUILD ?= build
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
EXAMPLE ?= examples/hello.quillmarsh

.PHONY: deps configure build test test-tsan run bench clean

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) --timeout 300
	@$(MAKE) --no-print-directory test-tsan

# The tests labelled "concurrency" run again under ThreadSanitizer.
test-tsan: deps
	@cmake --preset tsan >/dev/null
	@targets=$$(cmake --build $(TSAN_BUILD) --target help | sed -n 's/^\(test_[a-z]*_concurrency\):.*/\1/p'); \
	  if [ -n "$$targets" ]; then cmake --build $(TSAN_BUILD) -j $(JOBS) --target $$targets; fi
	@cd $(TSAN_BUILD) && if ctest -N -L concurrency | grep -q "Total Tests: [1-9]"; then \
	  QT_QPA_PLATFORM=offscreen TSAN_OPTIONS="suppressions=$(CURDIR)/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -L concurrency -j $(JOBS) --timeout 600; \
	else echo "no concurrency tests"; fi

run: build
	@bash scripts/run.sh $(BUILD) $(EXAMPLE)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; \
	for s in bench/*.sh; do [ -f "$$s" ] && BUILD=$(BUILD) bash "$$s"; done; true

clean:
	rm -rf $(BUILD) $(TSAN_BUILD)
