# gatecount: the jobs a user runs. Everything is built by CMake (CMakePresets.json, preset
# `default`) under $(BUILD); this file only names the jobs.
#
# Jobs:
#   make run      build the virtual board and the firmware image only, then run the image
#                 (1 kHz input, 6 s of device time unless told otherwise)
#   make test     build everything and run every test (ctest)
#   make scenarios  build the board and the images, then run the firmware's acceptance scenarios
#                 (scenarios/*.yaml; SCENARIOS=FILES for others), each step reported; the JUnit
#                 report and the pictures of failures go to $(BUILD)/scenarios/
#   make bench    figures: virtual board speed, gate-end handler cost, display update time, the
#                 cost of a scenario's steps
#   make size     flash and RAM use of the firmware image, by section
#   make docs     redraw docs/lcd.png, docs/run.svg and docs/measuring-modes.png, the pictures
#                 the README shows
#   make flash    program a real board through OpenOCD (ST-LINK)
#   make debug    the image on the virtual board, halted at reset, with gdb-multiarch attached
#                 (FREQ, SIGNAL, SIMARGS as for make run; the board's output goes to
#                 $(BUILD)/debug.log; no end of the run unless SECONDS is given)
#   make debug-board  the same gdb against a real board through OpenOCD's gdb server
#   make clean    remove $(BUILD)
#   make help     this text
#
# Variables (make run VAR=value ...; values reach the board as typed, quotes and all):
#   FREQ=HZ       square wave on PA15 for make run (default 1000; 12.5k and 21M are accepted)
#   SIGNAL=SPEC   input for make run in place of FREQ: 'const:0', 'square:1k,duty=0.25',
#                 '0s=square:1k;3s=square:2k' (see build/sim/gatecount-sim --help)
#   SECONDS=S     device time make run runs (default 6)
#   SIMARGS=...   further options for the board, split at spaces: SIMARGS='--vcd gate.vcd --quiet'
#   GDBPORT=N     the port make debug serves gdb on (default 3333, as OpenOCD's; 0: any free one)
#   JOBS=N        parallel build jobs (default: the number of processors)
#   BUILD=DIR     build directory (default build)
#   VERBOSE=1     make run, size and flash show the build; otherwise its output goes to
#                 $(BUILD)/build.log and is printed only when the build fails
#   GATECOUNT_CRYSTAL_PPM=E  build the image for a crystal off by E ppm (+23.4, -50; at most
#                 three decimals, |E| <= 1000; tools/calibrate measures it). Kept in $(BUILD) for
#                 later builds until given again; GATECOUNT_CRYSTAL_PPM= builds the nominal image
#   GATECOUNT_MODE=M  the measuring mode of the image: gated (default, the product) or auto
#                 (reciprocal below about 10 kHz, the ETR prescaler past 21 MHz); kept in $(BUILD)
#                 like GATECOUNT_CRYSTAL_PPM. make size shows both modes

BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
FREQ    ?= 1000
SECONDS ?= 6
SIGNAL  ?=
SIMARGS ?=
GDBPORT ?= 3333
SCENARIOS ?= $(sort $(wildcard scenarios/*.yaml))
VERBOSE ?=
ELF      = $(BUILD)/firmware/gatecount.elf
SIM      = $(BUILD)/sim/gatecount-sim

# Single-quotes the text of the variable named $(1) for the recipe's shell, unexpanded (a '$'
# or a quote in the value stays as typed): the board sees the value, not a shell's reading of it.
quote = '$(subst ','\'',$(value $(1)))'
# The options make run gives the board, each one shell word.
RUN_ARGS = $(if $(value SIGNAL),--signal=$(call quote,SIGNAL),--freq=$(call quote,FREQ)) \
           --seconds=$(call quote,SECONDS) \
           $(foreach w,$(value SIMARGS),'$(subst ','\'',$(w))')

# make debug: the input as for make run; --seconds only when SECONDS was given.
DEBUG_ARGS = $(if $(value SIGNAL),--signal=$(call quote,SIGNAL),--freq=$(call quote,FREQ)) \
             $(if $(filter command line environment,$(origin SECONDS)),--seconds=$(call quote,SECONDS)) \
             $(foreach w,$(value SIMARGS),'$(subst ','\'',$(w))')
GDB = gdb-multiarch

# Runs the build commands $(1) with their output in $(LOG), shown only if they fail (or always,
# with VERBOSE=1).
LOG = $(BUILD)/build.log
ifeq ($(VERBOSE),)
quietly = mkdir -p $(BUILD) && { $(1); } >$(LOG) 2>&1 \
  || { cat $(LOG); echo "make: the build failed (its output is above and in $(LOG))" >&2; exit 1; }
else
quietly = $(1)
endif
# Configures $(BUILD) if it is not yet, then builds the CMake targets $(1).
build_targets = $(call quietly,{ test -f $(BUILD)/CMakeCache.txt || cmake --preset default -B $(BUILD); } \
  && cmake --build $(BUILD) -j $(JOBS) --target $(1) -- --no-print-directory)

.PHONY: all deps crystal configure build image test scenarios run bench size flash clean help docs debug debug-board

all: build

deps:
	@tools/deps

$(BUILD)/CMakeCache.txt:
	cmake --preset default -B $(BUILD)

# A GATECOUNT_CRYSTAL_PPM on the command line goes into the build's cache; a bad value stops
# make before anything runs, with the one line that says why.
ifneq ($(origin GATECOUNT_CRYSTAL_PPM),undefined)
crystal_problem := $(shell cmake -DGATECOUNT_CRYSTAL_PPM=$(call quote,GATECOUNT_CRYSTAL_PPM) \
  -P firmware/cmake/crystal_ppm.cmake 2>/dev/null | grep -v '^-*[0-9]*$$')
$(if $(crystal_problem),$(error $(crystal_problem)))
endif
crystal:
ifneq ($(origin GATECOUNT_CRYSTAL_PPM),undefined)
	@$(call quietly,cmake --preset default -B $(BUILD) -DGATECOUNT_CRYSTAL_PPM=$(call quote,GATECOUNT_CRYSTAL_PPM))
endif
ifneq ($(origin GATECOUNT_MODE),undefined)
	@case $(call quote,GATECOUNT_MODE) in gated|auto) ;; \
	  *) echo "make: GATECOUNT_MODE must be gated or auto, not "$(call quote,GATECOUNT_MODE) >&2; exit 2;; esac
	@$(call quietly,cmake --preset default -B $(BUILD) -DGATECOUNT_MODE=$(call quote,GATECOUNT_MODE))
endif

configure: deps crystal $(BUILD)/CMakeCache.txt

build: configure
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

# The firmware image alone (size and flash need nothing else).
# A calibrated image says so after its quiet build: the line the build printed.
CALIBRATION = $(BUILD)/firmware/gate_calibration.txt
show_calibration = test ! -f $(CALIBRATION) || cat $(CALIBRATION)

image: deps crystal
	@$(call build_targets,firmware)
	@$(show_calibration)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The scenarios run on the nominal image unless they name another (a calibrated build makes the
# nominal one in firmware-nominal/).
scenarios: deps crystal
	@$(call build_targets,scenario-images)
	@mkdir -p $(BUILD)/scenarios
	@img=$(ELF); test ! -f $(CALIBRATION) || img=$(BUILD)/firmware-nominal/gatecount.elf; \
	  $(SIM) --scenario $(SCENARIOS) --image $$img --junit $(BUILD)/scenarios/junit.xml

run: deps crystal
	@$(if $(VERBOSE),,echo "building the board and the image, log in $(LOG)")
	@$(call build_targets,board-and-image)
	@$(show_calibration)
	@$(SIM) $(RUN_ARGS) $(ELF)

bench: build
	@echo "== firmware size"; cmake --build $(BUILD)/firmware --target size 2>&1 | grep -a 'flash:'
	@echo "== virtual board speed"; $(BUILD)/bench/sim_speed_bench
	@echo "== the gatecount image"; $(BUILD)/bench/firmware_bench $(ELF)
	@echo "== debugging with gdb"; $(BUILD)/bench/gdb_bench $(ELF)
	@echo "== a scenario against a plain run"; $(BUILD)/bench/scenario_bench
	@echo "== the auto measuring mode"; $(BUILD)/bench/auto_mode_bench $(BUILD)/firmware-auto/gatecount.elf

size: image
	@cmake --build $(BUILD)/firmware --target size -- --no-print-directory 2>&1 | grep -av -e '^\[' -e '^\.debug' -e '^Total'
	@$(call build_targets,firmware_auto)
	@echo "GATECOUNT_MODE=auto ($(BUILD)/firmware-auto):"; \
	  cmake --build $(BUILD)/firmware-auto --target size -- --no-print-directory 2>&1 | grep -a 'flash:'

# The pictures the README shows, drawn from make run's default input.
docs: deps
	@$(call build_targets,board-and-image firmware_auto)
	@tools/make-docs $(SIM) $(ELF) docs && echo "make docs: docs/lcd.png, docs/run.svg and docs/measuring-modes.png redrawn"

flash: image
	@command -v openocd >/dev/null 2>&1 || { echo "make flash: openocd is not installed (apt-get install openocd)" >&2; exit 1; }
	@openocd -f board/stm32f4discovery.cfg -c "program $(ELF) verify reset exit" \
	  || { echo "make flash: no ST-LINK probe answered, or the board did not accept the image (see OpenOCD's lines above)" >&2; exit 1; }

# The board runs in a session of its own (setsid), so that Ctrl-C in gdb stops the image rather
# than ending the board; it ends when gdb does.
debug: deps
	@$(call build_targets,board-and-image)
	@command -v $(GDB) >/dev/null 2>&1 || { echo "make debug: $(GDB) is not installed (apt-get install gdb-multiarch)" >&2; exit 1; }
	@setsid $(SIM) --gdb=$(call quote,GDBPORT) $(DEBUG_ARGS) $(ELF) >$(BUILD)/debug.log 2>&1 & sim=$$!; \
	  trap 'kill $$sim 2>/dev/null' EXIT; trap 'exit 129' HUP; trap 'exit 143' TERM; trap : INT; \
	  for i in $$(seq 50); do grep -q 'waiting for gdb' $(BUILD)/debug.log && break; \
	    kill -0 $$sim 2>/dev/null || break; sleep 0.1; done; \
	  grep -q 'waiting for gdb' $(BUILD)/debug.log || { cat $(BUILD)/debug.log >&2; exit 1; }; \
	  port=$$(sed -n 's/.*waiting for gdb on [0-9.]*:\([0-9]*\).*/\1/p' $(BUILD)/debug.log | head -n 1); \
	  echo "make debug: the board waits at reset on port $$port; its screens and summary go to $(BUILD)/debug.log"; \
	  set -m; $(GDB) -q -ex "target extended-remote 127.0.0.1:$$port" $(ELF); status=$$?; \
	  kill $$sim 2>/dev/null; wait $$sim; exit $$status

debug-board: image
	@command -v openocd >/dev/null 2>&1 || { echo "make debug-board: openocd is not installed (apt-get install openocd)" >&2; exit 1; }
	@command -v $(GDB) >/dev/null 2>&1 || { echo "make debug-board: $(GDB) is not installed (apt-get install gdb-multiarch)" >&2; exit 1; }
	@setsid openocd -f board/stm32f4discovery.cfg >$(BUILD)/openocd.log 2>&1 & ocd=$$!; \
	  trap 'kill $$ocd 2>/dev/null' EXIT; trap 'exit 129' HUP; trap 'exit 143' TERM; trap : INT; \
	  for i in $$(seq 50); do grep -q 'Listening on port 3333' $(BUILD)/openocd.log && break; \
	    kill -0 $$ocd 2>/dev/null || break; sleep 0.1; done; \
	  grep -q 'Listening on port 3333' $(BUILD)/openocd.log \
	    || { cat $(BUILD)/openocd.log >&2; echo "make debug-board: no ST-LINK probe answered (OpenOCD's lines above)" >&2; exit 1; }; \
	  set -m; $(GDB) -q -ex 'target extended-remote 127.0.0.1:3333' -ex 'monitor reset halt' $(ELF); status=$$?; \
	  kill $$ocd 2>/dev/null; wait $$ocd; exit $$status

clean:
	rm -rf $(BUILD)

# The comment block at the top of this file.
help:
	@sed -n -e '/^[^#]/q' -e 's/^# \{0,1\}//p' $(firstword $(MAKEFILE_LIST))
