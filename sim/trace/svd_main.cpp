// gatecount-svd FILE: the CMSIS-SVD description of the STM32F407 as the board models it (svd.hpp),
// from a chip just out of reset. The build runs it to write build/sim/gatecount.svd.
#include <cstdio>
#include <exception>

#include "sim/core/diag.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/stm32f407/chip.hpp"
#include "sim/trace/output_file.hpp"
#include "sim/trace/svd.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gatecount-svd FILE\n");
    return 2;
  }
  try {
    gcsim::Scheduler sched;
    gcsim::Diagnostics diag;
    gcsim::Stm32f407 chip(sched, diag);
    gcsim::OutputFile out(argv[1], "register description");
    const gcsim::SvdCounts n = gcsim::write_svd(out.stream(), chip.bus, "STM32F407");
    if (!out.close()) {
      std::fprintf(stderr, "gatecount-svd: %s\n", out.error().c_str());
      return 1;
    }
    std::printf("%s: %zu peripherals, %zu registers, %zu fields, %zu interrupts\n", argv[1], n.peripherals,
                n.registers, n.fields, n.interrupts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gatecount-svd: %s\n", e.what());
    return 1;
  }
  return 0;
}
