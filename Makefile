# Front door of gatecount. Everything is built by CMake (see CMakePresets.json); this file only
# names the jobs a user runs.
#
#   make run      build the firmware and the virtual board, run the image on a 1 kHz input
#   make test     build everything and run every test (ctest)
#   make bench    figures: virtual board speed, gate-end handler cost, display update time
#   make size     flash and RAM use of the firmware image, by section
#   make flash    program a real board through OpenOCD (ST-LINK)
#   make clean

BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
FREQ    ?= 1000
SECONDS ?= 6
SIGNAL  ?=
SIMARGS ?=
ELF      = $(BUILD)/firmware/gatecount.elf
SIM      = $(BUILD)/sim/gatecount-sim

.PHONY: all deps configure build test run bench size flash clean

all: build

deps:
	@tools/deps

$(BUILD)/CMakeCache.txt:
	cmake --preset default -B $(BUILD)

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	@$(SIM) $(if $(SIGNAL),--signal '$(SIGNAL)',--freq $(FREQ)) --seconds $(SECONDS) $(SIMARGS) $(ELF)

bench: build
	@echo "== firmware size"; cmake --build $(BUILD)/firmware --target size 2>&1 | grep -a 'flash:'
	@echo "== virtual board speed"; $(BUILD)/bench/sim_speed_bench
	@echo "== the gatecount image"; $(BUILD)/bench/firmware_bench $(ELF)

size: build
	@cmake --build $(BUILD)/firmware --target size -- --no-print-directory 2>&1 | grep -av -e '^\[' -e '^\.debug' -e '^Total'

flash: build
	@command -v openocd >/dev/null 2>&1 || { echo "make flash: openocd is not installed (apt-get install openocd)" >&2; exit 1; }
	@openocd -f board/stm32f4discovery.cfg -c "program $(ELF) verify reset exit" \
	  || { echo "make flash: no ST-LINK probe answered, or the board did not accept the image (see OpenOCD's lines above)" >&2; exit 1; }

clean:
	rm -rf $(BUILD)
