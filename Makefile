# CorvaneKernel: a Jupyter kernel for R.
#   make setup   install Debian dependencies, the package and its kernel spec,
#                and execute the sample notebook through the kernel
#   make test    everything `setup` installs, then every test layer
#   make bench   benchmarks

JOBS      ?= $(shell nproc)
PYTHON    := /usr/bin/python3
BUILD     := build
PKG_VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)

.PHONY: setup deps install kernelspec demo test test-native test-native-asan \
        test-native-tsan test-package test-e2e check bench clean

setup: deps install demo

deps:
	bash scripts/install-deps.sh

install:
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-docs .
	$(MAKE) kernelspec

kernelspec:
	@if Rscript -e 'quit(status = !exists("installspec", asNamespace("CorvaneKernel")))' >/dev/null 2>&1; then \
	  Rscript -e 'CorvaneKernel::installspec(user = FALSE)'; \
	else echo "kernel spec: not yet provided by this version"; fi

demo:
	bash scripts/demo.sh

test: deps install test-native test-package test-e2e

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

check:
	R CMD build .
	_R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual CorvaneKernel_$(PKG_VERSION).tar.gz

bench:
	cmake -S bench -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/bench -j$(JOBS)
	$(BUILD)/bench/bench_hmac
	R_HOME=$$(R RHOME) $(BUILD)/bench/bench_convert
	cmake -S bench/bench_device -B $(BUILD)/bench_device -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/bench_device -j$(JOBS)
	R_HOME=$$(R RHOME) $(BUILD)/bench_device/bench_device
	$(PYTHON) bench/kernels/run.py

clean:
	rm -rf $(BUILD) src/*/*.o src/*.so CorvaneKernel.Rcheck CorvaneKernel_*.tar.gz
