.PHONY: setup build test demo bench clean

setup:
	bash scripts/setup.sh

build: setup
	bash scripts/build.sh

test: build
	.venv/bin/python -m pytest -q tests

demo: build
	.venv/bin/python examples/train_demo.py

clean:
	rm -rf build
