#pragma once
// What the GDB server needs from the thing it debugs, and nothing more: registers by gdb number,
// memory without side effects, breakpoints and watchpoints that never patch the image, and a way
// to run forwards or backwards until something stops it. The board implements it in
// board_target.hpp; the protocol tests implement it with a small fake.
//
// Register numbers are the ones the target description (target_xml.hpp) gives gdb: r0-r12, sp,
// lr, pc (0-15), xpsr (16), msp, psp, primask, basepri, faultmask, control (17-22), d0-d15
// (23-38, 64 bits each) and fpscr (39).
#include <cstdint>
#include <functional>
#include <string>

namespace gcsim::gdb {

struct RegisterInfo {
  const char* name;
  unsigned bits;
};
constexpr unsigned kNumRegisters = 40;
constexpr unsigned kRegPc = 15, kRegXpsr = 16, kRegMsp = 17, kRegPsp = 18, kRegPrimask = 19, kRegBasepri = 20,
                   kRegFaultmask = 21, kRegControl = 22, kRegD0 = 23, kRegFpscr = 39;
const RegisterInfo& register_info(unsigned regno);  // regno < kNumRegisters

enum class BreakKind { Software, Hardware };   // Z0 / Z1: both are kept outside the image
enum class WatchKind { Write, Read, Access };  // Z2 / Z3 / Z4

struct StopInfo {
  enum class Why {
    Step,          // a step (forwards or backwards) completed
    Interrupt,     // the client asked for a stop (0x03)
    Breakpoint,    // before the instruction at `address`
    Watchpoint,    // right after the instruction that accessed `address`
    HistoryBegin,  // going backwards reached the oldest recorded point (the last reset)
    Exited,        // the run is over (the board reached its end time); `code` is the exit status
  };
  Why why = Why::Step;
  BreakKind breakpoint = BreakKind::Software;
  WatchKind watch = WatchKind::Write;
  std::uint32_t address = 0;
  int code = 0;
};

enum class Resume { Continue, Step, ReverseContinue, ReverseStep };

class Target {
 public:
  virtual ~Target() = default;

  // Values are zero-extended; a 32-bit register ignores the upper half on write.
  virtual bool read_register(unsigned regno, std::uint64_t& value) = 0;
  virtual bool write_register(unsigned regno, std::uint64_t value) = 0;
  // Reads up to `n` bytes into `out` and returns how many could be read from `addr` on (stopping
  // at the first unreadable byte). Reading never changes the state of a peripheral model.
  virtual std::size_t read_memory(std::uint32_t addr, std::uint8_t* out, std::size_t n) = 0;
  virtual bool write_memory(std::uint32_t addr, const std::uint8_t* data, std::size_t n) = 0;
  // gdb's `load` (vFlashErase, vFlashWrite): erasing sets flash bytes to 0xFF, programming can
  // only clear bits (the new value is the old AND the data), as NOR flash does. False for a range
  // that is not all flash.
  virtual bool erase_flash(std::uint32_t, std::uint32_t) { return false; }
  virtual bool program_flash(std::uint32_t, const std::uint8_t*, std::size_t) { return false; }

  virtual bool insert_breakpoint(BreakKind kind, std::uint32_t addr) = 0;
  virtual bool remove_breakpoint(BreakKind kind, std::uint32_t addr) = 0;
  virtual bool insert_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) = 0;
  virtual bool remove_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) = 0;

  // Runs until a stop. `interrupted` is polled between slices of the run; when it returns true
  // the run stops with Why::Interrupt. Device time stands still between calls.
  virtual StopInfo resume(Resume how, const std::function<bool()>& interrupted) = 0;
  virtual bool can_reverse() const = 0;

  // A `monitor` command line; the reply is text for the user (lines end in '\n').
  virtual std::string monitor(const std::string& line) = 0;
  // The memory map gdb gets from qXfer:memory-map:read.
  virtual std::string memory_map_xml() const = 0;
  // The client detached or went away: the target stays halted until the next one.
  virtual void detached() {}
  // The client sent `k`.
  virtual void kill() {}
  // Extended mode's `run` (vRun): start again from reset, halted there. False: not supported.
  virtual bool restart() { return false; }
  // A monitor command may leave the target running while gdb believes it halted (as a probe's
  // `resume` does); the session then runs it a slice at a time while the client is quiet.
  virtual bool running_in_background() const { return false; }
  virtual void run_in_background() {}
};

}  // namespace gcsim::gdb
