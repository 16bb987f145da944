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
build := $(call shell_quote,$(BUILD_DIR))
# A make command as a user types it: `make TARGET`, with BUILD_DIR unless it is the default.
ifeq ($(BUILD_DIR),build)
make_command = make $(1)
else
make_command = make $(1) BUILD_DIR=$(call shell_quote,$(BUILD_DIR))
endif
# What the install copies from the build: it never builds, so that `sudo make install`
# leaves the user's build folder as it was.
built_files := packaging/cmake_install.cmake quorlen say afconvert quorlen-speakers.so

.PHONY: deps configure build run test install uninstall clean check-prefix

deps:
	bash scripts/install-deps $(build)

configure: deps
	cmake -S . -B $(build) -G Ninja

# What runs (the program, its tools, its speaker module and the page in it), nothing of
# the tests; `make test` builds the rest in the same folder.
build: configure
	cmake --build $(build) -j $(JOBS) --target quorlen-runtime

run: build
	$(build)/quorlen

test: configure
	cmake --build $(build) -j $(JOBS)
	cd $(build) && ctest --output-on-failure -j $(JOBS)

check-prefix:
	$(if $(findstring $(newline),$(install_prefix)),$(error PREFIX holds a line break, which \
	  make cannot pass on: choose a folder without one))

# The install rules are all in packaging/, whose own install script is run: the build
# folder's top one would write its install_manifest.txt into the build folder.
install: check-prefix
	@for file in $(built_files); do \
	  if [ ! -e $(build)/"$$file" ]; then \
	    echo "Quorlen is not built in "$(build)"/ ($$file is missing): run \`"$(call \
	      shell_quote,$(call make_command,build))"\` first, as yourself (without sudo), then \`"$(call \
	      shell_quote,$(call make_command,install))"\` again." >&2; \
	    exit 1; \
	  fi; \
	done
	cmake --install $(build)/packaging --strip --prefix $(call shell_quote,$(install_prefix))

uninstall: check-prefix
	@cmake -DPREFIX=$(call shell_quote,$(install_prefix)) -P packaging/uninstall.cmake

clean:
	rm -rf $(build)
