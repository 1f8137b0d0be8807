.PHONY: setup build test sanitize demo bench clean

setup:
	bash scripts/setup.sh

build: setup
	bash scripts/build.sh

# In parallel, then the solo tests alone; make test JOBS=1: serially.
# make test ARGS="-k codec"
test: build
	JOBS=$(JOBS) bash scripts/test.sh $(ARGS)

# Fast tests against a build with AddressSanitizer and UBSan (build-san/).
sanitize: setup
	JOBS=$(JOBS) bash scripts/sanitize.sh $(ARGS)

# make demo ARGS="--iters 10 --verbose"
demo: build
	.venv/bin/python examples/train_demo.py $(ARGS)

clean:
	rm -rf build build-san
