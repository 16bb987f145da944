BUILD_DIR ?= build
JOBS ?= $(shell nproc)

# Where `make install` puts Quorlen: PREFIX as given on the command line or in the
# environment, taken as it stands (a `$` in it is no make variable), else ~/.local for a
# user and /usr/local for root.
ifneq ($(filter command line environment,$(origin PREFIX)),)
install_prefix := $(value PREFIX)
endif
ifeq ($(install_prefix),)
install_prefix := $(if $(filter 0,$(shell id -u)),/usr/local,$(value HOME)/.local)
endif
# One word for the shell, whatever the prefix holds.
shell_quote = '$(subst ','\'',$(1))'
define newline


endef
# What the install copies from the build: it never builds, so that `sudo make install`
# leaves the user's build folder as it was.
built_files := $(addprefix $(BUILD_DIR)/,packaging/cmake_install.cmake quorlen say afconvert \
  quorlen-speakers.so)

.PHONY: deps build run test install uninstall clean check-prefix

deps:
	bash scripts/install-deps $(BUILD_DIR)

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/quorlen

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

check-prefix:
	$(if $(findstring $(newline),$(install_prefix)),$(error PREFIX holds a line break, which \
	  make cannot pass on: choose a folder without one))

# The install rules are all in packaging/, whose own install script is run: the build
# folder's top one would write its install_manifest.txt into the build folder.
install: check-prefix
	@for file in $(built_files); do \
	  if [ ! -e "$$file" ]; then \
	    echo "Quorlen is not built in $(BUILD_DIR)/ ($$file is missing): run \`make build\`" \
	      "first, as yourself (without sudo), then \`make install\` again." >&2; \
	    exit 1; \
	  fi; \
	done
	cmake --install $(BUILD_DIR)/packaging --strip --prefix $(call shell_quote,$(install_prefix))

uninstall: check-prefix
	cmake -DPREFIX=$(call shell_quote,$(install_prefix)) -P packaging/uninstall.cmake

clean:
	rm -rf $(BUILD_DIR)
