# Convenience targets for developers; the scripts are what the README and CI run.
.PHONY: build test demo format
build:
	./scripts/build.sh
test:
	./scripts/test
demo:
	./scripts/demo
format:
	find src tests tools bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i
