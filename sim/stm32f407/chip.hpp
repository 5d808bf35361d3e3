#pragma once
// The STM32F407VG as a part soldered on a board: the Cortex-M4 with its memories and system
// control windows, the on-chip models on their bus, and the chip's own wiring between them.
//
//   RCC clocks  -> the core (HCLK), the flash interface (its latency check), TIM2/TIM3 (TIMPCLK1)
//   FLASH_ACR   -> the core's cycle model (wait states, prefetch, caches; ICRST/DCRST reset them)
//   TIM3 TRGO   -> TIM2 ITR2
//   PA15 AF1    -> TIM2 ETR (through port A's alternate-function routing)
//   TIM3 OC4    -> PB1 AF2
//   TIM2, TIM3 interrupt lines -> NVIC, at the lines the map gives them
//
// Every row of the map (map.hpp) that has a model here is mapped by one loop, behind the row's
// RCC clock gate; the rest of the rows name what an access hit. What the chip does not hold is
// the board's: the crystal (its presence and error come in through the options), the signals
// outside the pins, and what the pins drive.
//
// Events of one instant fire in a fixed order of their sources (Scheduler::set_priority): the
// clocks first, so that a model reads its new clock at that instant; then the core's SysTick;
// then TIM2 before TIM3. A timer whose input another model drives handles its own event due at
// the instant the input changes before it takes the change (GpTimer::settle), so the order of the
// timers decides nothing a program sees; it is fixed so that every run writes the same trace.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus/bus.hpp"
#include "sim/core/diag.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/periph/flash.hpp"
#include "sim/periph/gpio.hpp"
#include "sim/periph/gptimer.hpp"
#include "sim/periph/pwr.hpp"
#include "sim/periph/rcc.hpp"
#include "sim/stm32f407/map.hpp"

namespace gcsim {

struct Stm32f407Config {
  RccOptions rcc{};  // the crystal the board fits, and the oscillators' start-up times
  CpuOptions cpu{};
};

class Stm32f407 {
 public:
  Stm32f407(Scheduler& sched, Diagnostics& diag, const Stm32f407Config& cfg = {});
  Stm32f407(const Stm32f407&) = delete;
  Stm32f407& operator=(const Stm32f407&) = delete;

  Bus bus;
  Rcc rcc;
  FlashInterface flash;
  Pwr pwr;
  GpioPort gpioa{'A'}, gpiob{'B'}, gpioc{'C'}, gpiod{'D'}, gpioe{'E'}, gpioh{'H'};
  Cpu cpu;
  GpTimer tim2, tim3;

  // The models of the map's peripheral rows, in the map's order.
  const std::vector<Peripheral*>& models() const { return models_; }

  // Checkpoints (sim/core/snapshot.hpp): the processor, the bus and every model, to be put back
  // into this chip.
  std::unique_ptr<snapshot::Saved> save() const;
  void restore(const snapshot::Saved& s);

  // Why an exception stays pending, where a model knows its source ("TIM3_SR.CC4IF stays set").
  std::string pending_cause(unsigned exception) const;
  // Why the processor makes no progress, if it does not: an interrupt storm, the handler it loops
  // in, or the register an idle loop polls although nothing will ever change it.
  std::optional<std::string> stuck_reason() const;

 private:
  void map_models();

  Scheduler& sched_;
  std::vector<Peripheral*> models_;
};

}  // namespace gcsim
