#pragma once
// The processor of the virtual board: a Cortex-M4 run by Unicorn, with what Unicorn's M-profile
// core leaves out supplied here: the exception model (entry, return, NVIC, SCB, SysTick), the
// memory map of the STM32F407, faults for accesses to nothing, and exact device time.
//
// Memory: the chip's map gives the core its memories and system windows (memory_map.hpp): flash
// (read-only, also aliased where the core boots), SRAM, and CCM data RAM (data only, as on the
// device). Every window mapped on the Bus becomes memory-mapped I/O in 1 KiB pages; an access that
// reaches neither memory nor a Bus window is a precise BusFault, escalated to HardFault because
// SHCSR.BUSFAULTENA is 0 (CFSR.PRECISERR|BFARVALID, BFAR, HFSR.FORCED), and reported as a Fault.
// In lenient mode such reads return 0 and writes are ignored, with one Warning per address (the
// holes of the map are reached through a few large I/O regions, however many addresses are touched).
//
// Faults Unicorn does not raise are raised here as the Cortex-M4 raises them, with their CFSR
// bits, and escalated to HardFault (FORCED) when their SHCSR enable bit is clear or they cannot
// pre-empt: UNALIGNED for LDM/STM, LDRD/STRD, LDREX and VLDR/VSTR/VLDM/VSTM at an address that
// is not word-aligned (always), and for any halfword or word access with CCR.UNALIGN_TRP;
// DIVBYZERO for SDIV/UDIV by zero with CCR.DIV_0_TRP (without it the result is 0); INVSTATE for
// code reached with the Thumb bit clear (BX/BLX to an even address, a vector or the reset vector
// without bit 0, xPSR.T cleared through set_reg: no instruction runs there); IACCVIOL (MemManage) for a fetch from the System
// region at 0xE0000000 and up, which is execute-never, as from an erased vector (0xFFFFFFFF) or a
// branch to an EXC_RETURN value in Thread mode, where it is no exception return;
// STKERR when an exception's frame would lie outside RAM (for HardFault and NMI: lock-up). The
// alignment and division checks hook only the instructions that need them, when their block is
// first analysed; a change of CCR's trap bits applies from the next block, which the ISB the
// architecture asks for after such a write begins.
//
// Cycles: the Cortex-M4's cycle counts per instruction class and the STM32F4 flash interface (128-bit
// lines, wait states per line entered, prefetch, the instruction and data caches), in a typical
// timing and two bounds (fastest, slowest); the model and its choices are documented in timing.hpp.
// Costs are decided per block once, from Capstone's decoding; only whether the block's last branch
// was taken and which flash line the fetch enters are decided at run time. Cycles become device
// time through a ClockDomain re-anchored at every HCLK change, so time never drifts.
// An exception that is pending when a handler returns and would pre-empt the code returned to is
// entered from the return itself, inside Unicorn's run (tail-chaining), so a handler that leaves
// its flag set costs its own instructions, not a trip out of the emulator per entry.
//
// Timing of accesses: Unicorn does not keep PC current inside memory callbacks, so the instruction
// that makes a peripheral access is found from the block's decoded memory instructions (the first
// one, after those already seen in this pass of the block, whose effective address computed from
// the live registers covers the access). The access then sees the time of its own instruction:
// block start + the cycles of the instructions before it.
//
// Events and exceptions: after every block, once device time has reached Scheduler::next_time(),
// the core stops, fires the due events and takes pending exceptions. An exception that becomes
// pending during a block (a peripheral write, an NVIC write, CPSIE) is taken at the next block
// boundary. Exception entry pushes the 8-word frame (8-byte aligned, CCR.STKALIGN, xPSR bit 9), or
// the 26-word frame when CONTROL.FPCA is set (FP registers saved at entry rather than lazily),
// sets LR to EXC_RETURN and IPSR, and fetches the vector through the live VTOR. A branch to
// EXC_RETURN in Handler mode unstacks it again; pending exceptions are re-checked at every return.
//
// Loops whose next passes are known: a loop of up to 8 blocks that stores nothing and comes round
// with the same registers is at a fixed point: only a scheduled event can change what it reads. A
// counting loop (loop_shape.hpp: registers and a few RAM words stepped by constants, no peripheral,
// its way round decided by comparisons of such values) is known in closed form. Either way time
// jumps by whole passes, with registers, words, flags, cycles and instruction counts as executing
// them leaves them, to the last pass boundary before the next event, the end of the run, an
// instruction limit or (for a counting loop) its exit, so results are the same with the jump on or
// off. A register whose value changes with time
// alone, without an event (SysTick VAL, a timer's CNT, an input pin), is declared so by its model
// (RegisterDef::varies_with_time); the bus reports each read of one, which rules out the jump for
// that pass (see sim/bus/bus.hpp).
//
// FP instructions always execute: Unicorn enables its FPU regardless of CPACR, which is kept as a
// plain register. The bit-band regions and system memory are not modelled.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus/bus.hpp"
#include "sim/core/diag.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/core/signals.hpp"
#include "sim/cpu/elf.hpp"
#include "sim/cpu/memory_map.hpp"
#include "sim/cpu/nvic.hpp"
#include "sim/cpu/scb.hpp"
#include "sim/cpu/systick.hpp"
#include "sim/cpu/timing.hpp"

namespace gcsim {

namespace snapshot {
class Saved;
}

struct CpuOptions {
  bool fast_forward = true;         // jump over idle fixed points and advance counting loops in closed form
  bool lenient = false;             // unmapped reads return 0, writes are ignored (with a Warning)
  Timing timing = Timing::Typical;  // which cycle counts (timing.hpp)
};

struct CpuStats {
  std::uint64_t instructions = 0;  // including those of passes advanced without executing them
  std::uint64_t cycles = 0;
  std::uint64_t exceptions = 0;     // exception entries
  std::uint64_t fast_forwards = 0;  // number of jumps over idle fixed points
  Picos fast_forwarded = 0;         // device time skipped by those jumps and sleep
  std::uint64_t closed_forms = 0;   // number of counting loops advanced in closed form
  Picos closed_form = 0;            // device time those advances covered
  std::uint64_t skipped_instructions = 0;  // instructions of passes advanced without executing them
  double wall_seconds = 0;          // host time spent in run_until
};

struct ExceptionEvent {
  unsigned exception = 0;
  bool entry = true;     // false: exception return
  Picos time = 0;        // time at which the entry or return starts
  std::uint32_t pc = 0;  // entry: the return address stacked; return: the address returned to
};

// Thread mode starved by one exception: entered again and again by tail-chaining with no
// thread-mode instruction between (a handler that does not clear its interrupt flag).
struct InterruptStorm {
  unsigned exception = 0;
  std::string handler;  // "TIM3_IRQHandler"
  std::uint64_t entries = 0;
  Picos since = 0;      // the first of these entries
  std::string cause;    // from the board's explainer: "TIM3_SR.CC4IF stays set", or empty
  bool ongoing = true;  // false once thread mode ran again
};

class Cpu {
 public:
  // Maps SysTick, NVIC, SCB and the rest of the system control space on `bus`, at the windows
  // `memory` names.
  Cpu(Bus& bus, Scheduler& sched, ClockSignal& hclk, Diagnostics& diag, const CpuMemoryMap& memory,
      CpuOptions options = {});
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // Programs the image into flash/RAM at its load addresses (keeps its symbols), then resets.
  void load(const ElfImage& image);
  // Core reset: SP from vector word 0, PC from word 1 (boot from main flash, VTOR = 0), system
  // control space at its reset values. Memory keeps its contents.
  void reset();

  IrqSink& irq_sink();
  Nvic& nvic();
  Scb& scb();
  SysTick& systick();
  void pend_nmi();
  void pend_irq(unsigned irq);

  // FLASH_ACR LATENCY, PRFTEN, ICEN, DCEN (the board calls this when FLASH_ACR changes).
  void set_flash_config(unsigned latency, bool prefetch, bool icache, bool dcache = false);
  // FLASH_ACR ICRST/DCRST: the accelerator's caches forget their lines.
  void reset_flash_caches();
  // Fault injection at board level, "a processor much slower than designed": every instruction
  // fetched from flash costs `n` more cycles, whatever FLASH_ACR says; code in SRAM and exception
  // entry and return keep their cost. Takes effect from the next block the core starts. 0 (the
  // default) is the device.
  void set_extra_fetch_cycles(unsigned n);
  // RCC_CFGR's APB prescalers, HCLK / PCLK1 and HCLK / PCLK2: what a peripheral access costs.
  void set_apb_prescalers(unsigned apb1, unsigned apb2);
  // Which cycle counts the core uses (timing.hpp); typical unless set.
  void set_timing(Timing t);
  Timing timing() const;

  // Runs until device time reaches `end` (at a block boundary), or stop() is called.
  void run_until(Picos end);
  void run_for(Picos duration);
  // Asks a running core to return from run_until at the next instruction boundary it can stop at.
  void stop();
  bool stop_requested() const;

  // Device time and core cycles. Inside a peripheral access or a PC callback: before that
  // instruction executes; inside an exception callback: where that entry or return starts
  // (ExceptionEvent::time). stats().instructions follows the same rule.
  Picos now() const;
  std::uint64_t cycles() const;

  // `cb` runs before the instruction at `addr` executes (each time it is reached). It may pend an
  // interrupt or call stop(); the core then acts before that instruction. Inside an IT block,
  // which Unicorn runs as one unit, the core acts after the IT block instead, and an instruction
  // there whose condition fails does not call back. Any number of addresses may carry callbacks;
  // results and times are the same with or without them.
  void on_pc(std::uint32_t addr, std::function<void()> cb);
  void on_exception(std::function<void(const ExceptionEvent&)> cb);

  // Registers by Unicorn id (UC_ARM_REG_*), valid between runs and inside callbacks.
  std::uint32_t reg(int uc_reg) const;
  void set_reg(int uc_reg, std::uint32_t value);
  std::uint32_t pc() const;
  unsigned ipsr() const;
  // One line: "PC 0x08000124 (main+0x10), IPSR 0 (thread), SP 0x2001FFF0, LR 0x08000101".
  std::string state() const;

  bool read_memory(std::uint32_t addr, void* out, std::size_t n) const;
  std::uint32_t read_word(std::uint32_t addr) const;  // 0 when unreadable
  bool write_memory(std::uint32_t addr, const void* data, std::size_t n);

  const CpuStats& stats() const;
  // Name of the handler the core loops in with no further progress ("HardFault_Handler",
  // "Default_Handler (IRQ 12)"), once that has been recognised.
  const std::optional<std::string>& halted_in() const;
  // The core is at an idle fixed point now.
  bool idle() const;
  // The peripheral address the idle loop polls, if it polls one (for "waiting on RCC.CR").
  std::optional<std::uint32_t> idle_poll_address() const;
  bool locked_up() const;
  // A storm is recognised after kStormEntries consecutive entries (and reported once, as a Fault
  // "interrupt-storm"); the record keeps counting while it lasts.
  static constexpr std::uint64_t kStormEntries = 1000;
  const std::optional<InterruptStorm>& storm() const;
  // Says why an exception stays pending, for the storm report ("TIM3_SR.CC4IF stays set"); the
  // board knows its peripherals' flags, the core does not.
  void set_pending_explainer(std::function<std::string(unsigned exception)> explain);
  // Symbol name for an address of the loaded image, or hex.
  std::string describe(std::uint32_t addr) const;

  // --- for a debugger (sim/gdb) -------------------------------------------------------------
  // None of this patches the image or changes results: a run with breakpoints, watchpoints and
  // steps reaches the same states at the same device times as a run without them.
  //
  // A breakpoint ends run_until before the instruction at `addr` executes, except for the
  // instruction the run starts at when the instruction count still equals `resume_count` given
  // to resume_from() (stepping off a breakpoint). Inside an IT block, which Unicorn runs as one
  // unit, the stop comes after the IT block.
  void add_breakpoint(std::uint32_t addr);
  void remove_breakpoint(std::uint32_t addr);
  // A watchpoint ends run_until right after the instruction that reads or writes any byte of
  // [addr, addr + len) in RAM or a peripheral window: before the next instruction executes (after
  // an exception entry that comes between). Accesses by exception entry and return are not
  // watched.
  void add_watchpoint(std::uint32_t addr, std::uint32_t len, bool on_read, bool on_write);
  void remove_watchpoint(std::uint32_t addr, std::uint32_t len, bool on_read, bool on_write);
  // run_until ends right before instruction number `n` (counting as stats().instructions does)
  // executes, after any exception entry that comes before it; kNoLimit: no such limit. A state
  // reached this way is the same however the run to it was divided, and the same as a
  // breakpoint on that instruction gives.
  static constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
  void stop_at_instruction(std::uint64_t n);
  // The next run does not stop at a breakpoint on the instruction it starts at.
  void resume_from_breakpoint();
  // Why the last run_until ended early, if a breakpoint, watchpoint or the limit ended it.
  struct DebugStop {
    enum class Kind { None, Breakpoint, Watchpoint, Limit };
    Kind kind = Kind::None;
    std::uint32_t address = 0;  // breakpoint: the PC; watchpoint: the byte accessed
    bool write = false;         // watchpoint: the access was a write
  };
  const DebugStop& debug_stop() const;
  // Instructions executed so far (stats().instructions without the rest of the statistics).
  std::uint64_t instructions() const;
  // Programs flash as a debug probe does (gdb's `load`): the bytes go into flash at once, and
  // code already translated from there is dropped. False when the range is not all in flash.
  bool program_flash(std::uint32_t addr, const void* data, std::size_t n);

  // --- checkpoints (sim/core/snapshot.hpp) ---------------------------------------------------
  // save() may be called whenever run_until has returned, wherever that left the core (at the end
  // of a slice, at a debugger's stop inside a block, asleep, locked up, in a handler, in a loop
  // being advanced in closed form). restore() puts back, into this same Cpu, everything that
  // decides how the core runs on: Unicorn's whole CPU context (core, FPU and system registers,
  // the IT state, the exclusive monitor), SRAM, CCM RAM and flash, the cycle and instruction
  // counts and device time, NVIC, SCB, SysTick and DWT, the cycle model's caches, prefetched
  // line and write buffer, the loop detector, the exception engine (a pending fault, a storm,
  // lockup, sleep) and the statistics but for wall_seconds, host time that stays spent. Running
  // on from a restored state gives what the run gave from the checkpoint, bus accesses included.
  // Not restored: breakpoints, watchpoints, the debugger's instruction limit, PC and exception
  // callbacks and the loaded image's symbols. A restore reports no debug stop (debug_stop() is
  // None) and forgets a resume_from_breakpoint() asked before it: to run on from a checkpoint
  // that was taken at a breakpoint without stopping there again, call resume_from_breakpoint()
  // after the restore. Code translated from memory the restore changed (flash programmed since,
  // code in SRAM) is dropped; nothing else is translated again. A checkpoint holds no pointer
  // into another object and may outlive this Cpu (it is then only memory). Unchanged pages of
  // memory are shared with the checkpoint saved or restored before: Saved::bytes() counts what
  // this one adds.
  std::unique_ptr<snapshot::Saved> save() const;
  void restore(const snapshot::Saved& s);

  struct Impl;

 private:
  std::unique_ptr<Impl> p_;
};

}  // namespace gcsim
