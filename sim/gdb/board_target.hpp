#pragma once
// The gatecount board as a gdb Target.
//
// Registers and memory: the processor's registers by the target description's numbers; flash,
// SRAM and CCM RAM from the processor's memory; peripheral windows through Bus::peek, so a read
// from the debugger clears no flag and advances no model. Writes to a peripheral register are
// real bus writes (with their effects, as on the device); flash is erased and programmed as a
// probe does (gdb's `load`): programming ANDs, as NOR flash can only clear bits, and flash stays
// programmed across resets.
//
// As a probe on the real chip: at most 6 hardware breakpoints (the FPB's code comparators, in the
// code region below 0x20000000) and 4 watchpoints (the DWT's comparators, each on an aligned
// power-of-two range); `monitor limits off` lifts both. A step runs with PRIMASK set, so that a
// pending interrupt waits for the next continue instead of taking the step into its handler
// (`monitor maskisr off` steps into handlers). A reset keeps the input signal and the timing
// chosen by monitor commands, as they belong to the bench, not to the chip.
//
// Running: forwards in slices of device time, polling the client between slices. Device time
// only advances while the board runs, so a run with stops and steps shows the same screens,
// interrupt times and counts as one without them.
//
// Going back: the board is deterministic, so the state at instruction count N is reached again
// by putting the board back to a checkpoint before N and running it to N, with the debugger's own
// changes since then (memory and register writes, input changes) applied at the instruction
// counts where they were made. Checkpoints (Board::save: processor, memories, models, event
// queue, input, logs) are taken while the board runs forwards, one per kCheckpointEvery of wall
// time, and one at every reset; so a step back replays at most that much running, whatever the
// device time (make bench measures it at 1, 60, 600 and 3600 s). Their memory is bounded (the
// budget, --checkpoint-memory): past it the older ones are thinned, so that going far back
// replays longer. Reverse-continue searches backwards one stretch between checkpoints at a
// time for the last breakpoint or watchpoint hit before now, then goes back to it. Going back
// keeps the changes made after that point: running forwards again makes each where it was made,
// so the board goes through the same history; a change made at a point in the past forgets the
// ones made after it, and the checkpoints after it. A replay
// runs muted (the console does not show again what it showed once) and polls the client as a
// run does: an interrupt abandons it and puts the board back where it was.
//
// Breakpoints and watchpoints reach the processor only when the board resumes, and only as the
// difference from what it already has: gdb takes them all out at every stop and puts them back
// before it resumes (stepping off a breakpoint with it removed), and each change costs the
// processor a retranslation of code into Unicorn's code buffer, which is never reclaimed. A
// step keeps the ones gdb removed armed and ignores their hits, so a conditional breakpoint or
// a watch whose value does not change costs no retranslation per stop.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim/board/board.hpp"
#include "sim/gdb/target.hpp"

namespace gcsim::gdb {

class BoardTarget : public Target {
 public:
  // `on_new_board` is called for every board that becomes the live one (the first, and after a
  // reset; going back restores the live board in place), to attach listeners; `end` is the
  // device time at which the run is over (kNever: none).
  BoardTarget(BoardConfig config, ElfImage image, Picos end = kNever, std::function<void(Board&)> on_new_board = {});
  ~BoardTarget() override;

  Board& board() { return *board_; }
  // The debugger's changes kept for going back (for tests and the benchmark).
  std::size_t changes_kept() const { return changes_.size(); }
  // The checkpoints kept, and about how much memory they hold.
  std::size_t checkpoints() const { return checkpoints_.size(); }
  std::size_t checkpoint_bytes() const { return checkpoint_bytes_; }
  // The memory checkpoints may hold (the one at the reset is always kept).
  void set_checkpoint_budget(std::size_t bytes);
  static constexpr std::size_t kDefaultCheckpointBudget = std::size_t{256} << 20;
  // Wall time of running between checkpoints (tests take one after every slice with 0).
  void set_checkpoint_interval(double wall_seconds) { checkpoint_every_ = wall_seconds; }
  static constexpr double kCheckpointEvery = 0.025;
  bool killed() const { return killed_; }
  bool finished() const { return board_->now() >= end_; }

  bool read_register(unsigned regno, std::uint64_t& value) override;
  bool write_register(unsigned regno, std::uint64_t value) override;
  std::size_t read_memory(std::uint32_t addr, std::uint8_t* out, std::size_t n) override;
  bool write_memory(std::uint32_t addr, const std::uint8_t* data, std::size_t n) override;
  bool insert_breakpoint(BreakKind kind, std::uint32_t addr) override;
  bool remove_breakpoint(BreakKind kind, std::uint32_t addr) override;
  bool insert_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) override;
  bool remove_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) override;
  StopInfo resume(Resume how, const std::function<bool()>& interrupted) override;
  bool can_reverse() const override { return true; }
  std::string monitor(const std::string& line) override;
  std::string memory_map_xml() const override;
  void kill() override { killed_ = true; }
  bool erase_flash(std::uint32_t addr, std::uint32_t len) override;
  bool program_flash(std::uint32_t addr, const std::uint8_t* data, std::size_t n) override;
  bool restart() override;
  bool running_in_background() const override { return background_; }
  void run_in_background() override;
  // Also polled between slices of a run (the command line's SIGINT): true stops it as 0x03 does.
  void set_interrupt(std::function<bool()> f) { interrupt_ = std::move(f); }

  // Replays a fresh board to instruction count `n` (or the first stop point after it) and makes
  // it the live board; false (and the live board unchanged) when `interrupted` said so first.
  // Exposed for tests and the benchmark.
  bool go_back_to(std::uint64_t n, const std::function<bool()>& interrupted = {});

  // The monitor commands, each named in board_target.cpp's table; `w`: the command, then its
  // argument if any. An empty reply means bad arguments (the table's usage line is shown).
  std::string monitor_reset(const std::vector<std::string>& w);
  std::string monitor_halt(const std::vector<std::string>& w);
  std::string monitor_resume(const std::vector<std::string>& w);
  std::string monitor_time(const std::vector<std::string>& w);
  std::string monitor_lcd(const std::vector<std::string>& w);
  std::string monitor_input(const std::vector<std::string>& w);
  std::string monitor_reg(const std::vector<std::string>& w);
  std::string monitor_timing(const std::vector<std::string>& w);
  std::string monitor_maskisr(const std::vector<std::string>& w);
  std::string monitor_limits(const std::vector<std::string>& w);
  std::string monitor_checkpoints(const std::vector<std::string>& w);

 private:
  struct Change {
    std::uint64_t at = 0;  // instruction count at which the debugger made it
    enum class Kind { Memory, Erase, Register, Signal, Timing } kind = Kind::Memory;
    std::uint32_t addr = 0;  // memory address or register number
    std::vector<std::uint8_t> bytes;
    std::uint64_t value = 0;  // register value, the Timing, or the length erased
    std::shared_ptr<const SignalGenerator> signal;
    bool for_step = false;  // the step's PRIMASK: applied going past `at`, not when landing there
  };
  struct Watch {
    WatchKind kind;
    std::uint32_t addr, len;
    bool operator<(const Watch& o) const { return std::tie(kind, addr, len) < std::tie(o.kind, o.addr, o.len); }
  };
  struct Hit {
    std::uint64_t at;
    StopInfo stop;
  };
  struct Checkpoint {
    std::uint64_t at = 0;     // instruction count
    Picos time = 0;           // device time
    std::size_t changes = 0;  // the debugger's changes it holds: the first `changes` of changes_
    double cost = 0;          // wall seconds of running from the checkpoint before it
    std::size_t bytes = 0;
    std::unique_ptr<snapshot::Saved> state;
  };

  std::unique_ptr<Board> fresh_board();
  // Checkpoints: one of the live board now; the latest one at or before instruction count `n`;
  // those no longer true of this history dropped; the older ones thinned to the budget.
  void take_checkpoint(double cost);
  const Checkpoint& checkpoint_before(std::uint64_t n) const;
  void drop_checkpoints(std::uint64_t from, std::size_t changes);
  void thin_checkpoints();
  // Puts the live board back to `cp`, muted until the next unmute().
  void restore(const Checkpoint& cp);
  // Arms a fresh board with what gdb has inserted.
  void arm(Board& b);
  // Brings the live board's processor to what gdb has inserted; a step keeps removed ones.
  void sync(bool step);
  // Makes `b` the live board.
  void adopt(std::unique_ptr<Board> b);
  void apply(Board& b, const Change& c);
  // Runs `b` to instruction count `n` (stopping only at breakpoints and watchpoints when
  // `stop_at_hits`); returns the stop that ended it, or nullopt when it reached `n`.
  // An interrupt while replaying gives Why::Interrupt.
  std::optional<StopInfo> run_to(Board& b, std::uint64_t n, bool stop_at_hits,
                                 const std::function<bool()>& interrupted = {});
  StopInfo run_forward(bool step, const std::function<bool()>& interrupted);
  StopInfo run_forward_from_here(bool step, const std::function<bool()>& interrupted);
  // Makes the debugger's changes that this history has at the current instruction count, not yet
  // on the board: all of them when the board goes on past it (`passing`), else all but the PRIMASK
  // of a step from here.
  void apply_pending(bool passing);
  StopInfo run_slices(bool step, const std::function<bool()>& interrupted);
  StopInfo reverse_step(const std::function<bool()>& interrupted);
  StopInfo reverse_continue(const std::function<bool()>& interrupted);
  // nullopt: the stop came from a breakpoint or watchpoint gdb has removed.
  std::optional<StopInfo> stop_of(const Cpu::DebugStop& d) const;
  std::uint64_t count() const { return board_->cpu.instructions(); }
  bool write_raw(Board& b, std::uint32_t addr, const std::uint8_t* data, std::size_t n);
  // Keeps `c` for going back; a change made at the same instruction count that covers an earlier
  // one there (a register, RAM bytes, the input, the timing) replaces it.
  void record(Change c);
  void reset_board();
  std::string stop_background();
  bool hardware_breakpoint_allowed(std::uint32_t addr) const;
  bool watchpoint_allowed(std::uint32_t addr, std::uint32_t len) const;
  std::string reg_command(const std::string& name);

  BoardConfig config_;
  ElfImage image_;
  Picos end_;
  std::function<void(Board&)> on_new_board_;
  std::unique_ptr<Board> board_;
  std::map<std::uint32_t, BreakKind> breakpoints_;  // what gdb has inserted
  std::set<Watch> watches_;
  std::set<std::uint32_t> armed_breakpoints_;  // what the live board's processor has
  std::set<Watch> armed_watches_;
  std::vector<Change> changes_;  // by instruction count; those from applied_ on lie ahead of the board
  std::size_t applied_ = 0;
  std::vector<Change> flash_;  // flash programmed before the last reset, in order
  bool killed_ = false;
  std::function<bool()> interrupt_;
  bool limits_ = true;                                    // the chip's comparators: 6 breakpoints, 4 watchpoints
  bool mask_steps_ = true;                                // PRIMASK set while stepping
  bool background_ = false;                               // running while gdb believes it halted (monitor resume)
  std::shared_ptr<const SignalGenerator> chosen_signal_;  // by monitor freq or signal, kept by a reset
  std::vector<Checkpoint> checkpoints_;                   // by instruction count; [0] is the reset's
  std::size_t checkpoint_bytes_ = 0;
  std::size_t checkpoint_budget_ = kDefaultCheckpointBudget;
  double checkpoint_every_ = kCheckpointEvery;
  double since_checkpoint_ = 0;  // wall seconds run forwards since the last checkpoint
};

}  // namespace gcsim::gdb
