# CorvaneKernel: a Jupyter kernel for R.
#   make setup   install Debian dependencies, the package and its kernel spec,
#                and execute the sample notebook through the kernel
#   make test    everything `setup` installs, then every test layer
#   make bench   benchmarks
#   make fuzz    every fuzzer for FUZZ_SECONDS (clang)
#   make soak    100,000 executions against the installed kernel

JOBS      ?= $(shell nproc)
PYTHON    := /usr/bin/python3
BUILD     := build
PKG_VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)

.PHONY: setup deps install kernelspec demo test test-native test-native-asan \
        test-native-tsan test-package test-package-asan test-e2e test-browser check bench \
        clean fuzz soak

setup: deps install demo

deps:
	bash scripts/install-deps.sh

# --preclean: R's make rules do not track headers, so objects left by an
# earlier build could keep a stale layout.
install:
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --preclean --no-docs .
	$(MAKE) kernelspec

kernelspec:
	@if Rscript -e 'quit(status = !exists("installspec", asNamespace("CorvaneKernel")))' >/dev/null 2>&1; then \
	  Rscript -e 'CorvaneKernel::installspec(user = FALSE)'; \
	else echo "kernel spec: not yet provided by this version"; fi

demo:
	bash scripts/demo.sh

test: deps install test-native test-package test-e2e test-browser test-native-asan \
      test-native-tsan test-package-asan check
	$(MAKE) fuzz FUZZ_SECONDS=30

$(BUILD)/native/Makefile: tests/native/CMakeLists.txt
	cmake -S tests/native -B $(BUILD)/native -DCMAKE_BUILD_TYPE=RelWithDebInfo

test-native: $(BUILD)/native/Makefile
	cmake --build $(BUILD)/native -j$(JOBS)
	cd $(BUILD)/native && ctest --output-on-failure -j$(JOBS)

test-native-asan:
	cmake -S tests/native -B $(BUILD)/native-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
	cmake --build $(BUILD)/native-asan -j$(JOBS)
	cd $(BUILD)/native-asan && ctest --output-on-failure -j$(JOBS)

test-native-tsan:
	cmake -S tests/native -B $(BUILD)/native-tsan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread
	cmake --build $(BUILD)/native-tsan -j$(JOBS)
	cd $(BUILD)/native-tsan && ctest --output-on-failure -j$(JOBS)

test-package:
	Rscript tests/testthat.R

test-e2e:
	$(PYTHON) -m pytest -q tests/e2e

# A notebook in headless Chromium on Debian's notebook server (CHROMIUM and
# CHROMEDRIVER name other builds of the browser and its driver). The widget
# page bundles ipywidgets' own widget manager from npm.
test-browser:
	cd tests/browser/dap_page && npm ci --no-audit --no-fund && npm run build
	cd tests/browser/widgets && npm ci --no-audit --no-fund && node build.mjs
	$(PYTHON) -m pytest -q -rs tests/browser

# The package built with AddressSanitizer and UBSan into a private library;
# R itself is not instrumented, so the ASan runtime is preloaded.
ASAN_PKG := $(BUILD)/package-asan
test-package-asan:
	mkdir -p $(ASAN_PKG)/lib
	rsync -a --delete --exclude build --exclude .git --exclude '*.o' --exclude '*.so' ./ $(ASAN_PKG)/pkg/
	printf 'CXX17FLAGS = -g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined\nLDFLAGS = -fsanitize=address,undefined\n' > $(ASAN_PKG)/Makevars
	R_MAKEVARS_USER=$(CURDIR)/$(ASAN_PKG)/Makevars MAKEFLAGS=-j$(JOBS) \
	  R CMD INSTALL --no-docs --no-test-load -l $(ASAN_PKG)/lib $(ASAN_PKG)/pkg
	LD_PRELOAD=$$(gcc -print-file-name=libasan.so) R_LIBS=$(CURDIR)/$(ASAN_PKG)/lib \
	  ASAN_OPTIONS=detect_leaks=0:handle_segv=0:detect_stack_use_after_return=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 Rscript tests/testthat.R

FUZZ_SECONDS ?= 60
FUZZ_CXX     ?= clang++-14

fuzz:
	CXX=$(FUZZ_CXX) cmake -S fuzz -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/fuzz -j$(JOBS)
	bash fuzz/run.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

SOAK_REQUESTS ?= 100000

soak:
	$(PYTHON) scripts/soak.py --requests $(SOAK_REQUESTS)

# R CMD check in a build directory; a WARNING or ERROR fails the target.
check:
	rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check
	rsync -a --exclude build --exclude .git --exclude '*.o' --exclude '*.so' ./ $(BUILD)/check/CorvaneKernel/
	cd $(BUILD)/check && R CMD build CorvaneKernel && \
	  MAKEFLAGS=-j$(JOBS) _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual CorvaneKernel_$(PKG_VERSION).tar.gz
	@! grep -E '^\* .*\.\.\. (WARNING|ERROR)' $(BUILD)/check/CorvaneKernel.Rcheck/00check.log

bench:
	cmake -S bench -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/bench -j$(JOBS)
	$(PYTHON) bench/native_report.py $(BUILD)/bench bench/results/native.md
	cmake -S bench/bench_device -B $(BUILD)/bench_device -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/bench_device -j$(JOBS)
	R_HOME=$$(R RHOME) $(BUILD)/bench_device/bench_device
	$(PYTHON) bench/kernels/run.py

clean:
	rm -rf $(BUILD) src/*/*.o src/*.so CorvaneKernel.Rcheck CorvaneKernel_*.tar.gz
