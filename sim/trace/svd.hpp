#pragma once
// A CMSIS-SVD description of the peripherals the board models, for the register views of IDEs
// (Cortex-Debug, Eclipse's embedded debugging) and of other SVD readers.
//
// It is written from the same register tables the models are built from (RegisterBank's
// declarations, at the windows the bus maps them to), so the view an IDE shows is the board's own:
// a register or field the board does not model is absent rather than guessed. Each register is 32
// bits wide with the reset value the model starts from; each field has the access the model
// enforces: rw, r and w/t become read-write, read-only and write-only, and the status flags
// cleared by a write of 0 or 1 are read-write with modifiedWriteValues zeroToClear or oneToClear,
// so that a debugger writing the register back does not clear them by accident. Reserved fields
// and bits no field covers are left out, as SVD files leave them. A register declared without
// fields is read-only when a write stores none of its bits. A bank at a row of the chip's map
// has that row's interrupt lines, named as the bank, with their NVIC numbers.
#include <cstddef>
#include <ostream>
#include <string>

#include "sim/bus/bus.hpp"

namespace gcsim {

struct SvdCounts {
  std::size_t peripherals = 0, registers = 0, fields = 0, interrupts = 0;
};

// Writes the description of every register bank mapped on `bus`, in address order, as the device
// `device` ("STM32F407"). Mappings that are not register banks are left out. Throws
// std::logic_error for a name that is not an identifier.
SvdCounts write_svd(std::ostream& out, const Bus& bus, const std::string& device);

}  // namespace gcsim
