BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Where `make install` puts Quorlen: ~/.local for a user, /usr/local for root.
PREFIX ?= $(if $(filter 0,$(shell id -u)),/usr/local,$(HOME)/.local)

.PHONY: deps build run test install uninstall clean

deps:
	bash scripts/install-deps $(BUILD_DIR)

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/quorlen

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

uninstall:
	cmake -DPREFIX="$(PREFIX)" -P packaging/uninstall.cmake

clean:
	rm -rf $(BUILD_DIR)
