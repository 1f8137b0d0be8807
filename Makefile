.PHONY: setup build test demo bench clean

setup:
	bash scripts/setup.sh

build: setup
	bash scripts/build.sh

test: build
	.venv/bin/python -m pytest -q tests

# make demo ARGS="--iters 10 --verbose"
demo: build
	.venv/bin/python examples/train_demo.py $(ARGS)

clean:
	rm -rf build
