.PHONY: setup build test sanitize demo bench clean

setup:
	bash scripts/setup.sh

build: setup
	bash scripts/build.sh

test: build
	.venv/bin/python -m pytest -q tests

# Fast tests against a build with AddressSanitizer and UBSan (build-san/).
sanitize: setup
	bash scripts/sanitize.sh $(ARGS)

# make demo ARGS="--iters 10 --verbose"
demo: build
	.venv/bin/python examples/train_demo.py $(ARGS)

clean:
	rm -rf build build-san
