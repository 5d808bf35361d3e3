// The board around the real image: stopping from a callback and going on, and the settled screens.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "gatecount_design.hpp"
#include "sim/board/board.hpp"

using namespace gcsim;

TEST(Board, StopFromACallbackThenRunOn) {
  Board b;
  b.load(GATECOUNT_ELF);
  int reached = 0;
  b.cpu.on_pc(b.symbol("LCD_init"), [&] {
    if (reached++ == 0) b.cpu.stop();
  });
  b.run_until(kPsPerSecond);
  EXPECT_EQ(reached, 1);
  EXPECT_LT(b.now(), 100 * kPsPerMs) << "stopped at LCD_init, early in the bring-up";
  EXPECT_EQ(b.cpu.pc(), b.symbol("LCD_init"));
  b.run_until(kPsPerSecond);
  EXPECT_GE(b.now(), kPsPerSecond);
  EXPECT_EQ(b.lcd.row1(), design::caption_row());
}

TEST(Board, ScreensAreTheTextOnceItHasSettled) {
  Board b;
  b.load(GATECOUNT_ELF);
  b.run_until(3 * kPsPerSecond);
  // The caption is written one character at a time, the count one field at a time: many changes
  // of the text, two screens.
  // (A space written over the blank row changes nothing.)
  const std::string caption = design::kCaption;
  const auto caption_changes =
      static_cast<std::size_t>(std::count_if(caption.begin(), caption.end(), [](char c) { return c != ' '; }));
  EXPECT_EQ(b.text_changes().size(), caption_changes + 4u)
      << "the caption's characters one by one, then 1, 10, 100, 1000";
  ASSERT_EQ(b.screens().size(), 2u);
  EXPECT_EQ(b.screens()[0].row2, std::string(16, ' '));
  EXPECT_EQ(b.screens()[1].row2, design::value_row(1000));
  ASSERT_EQ(b.values().size(), 1u);
  EXPECT_EQ(b.values()[0].value, 1000);
  EXPECT_EQ(b.values()[0].time, b.screens()[1].time);
}

TEST(Board, ParseValueReadsOneNumberOnly) {
  EXPECT_EQ(Board::parse_value("        1000    "), 1000);
  EXPECT_EQ(Board::parse_value("    12345678    "), 12345678);
  EXPECT_EQ(Board::parse_value("                "), std::nullopt);
  EXPECT_EQ(Board::parse_value("       @000000  "), std::nullopt);
  EXPECT_EQ(Board::parse_value("   12 345       "), std::nullopt);
}

// A gate-end handler that leaves TIM3_SR.CC4IF set: the interrupt is taken again at every return,
// thread mode never runs again, and the board says which handler and which flag.
TEST(Board, AnInterruptThatIsNeverClearedIsReportedWithItsHandlerAndFlag) {
  Board b;
  b.load(std::string(GCSIM_TEST_PROGRAMS) + "/tim3_storm.elf");
  const std::uint32_t passes = b.symbol("thread_passes"), entries = b.symbol("entries");
  b.run_until(10 * kPsPerMs);
  const std::uint32_t thread_then = b.peek(passes), entries_then = b.peek(entries);
  b.run_until(50 * kPsPerMs);
  EXPECT_EQ(b.peek(passes), thread_then) << "thread mode starved";
  EXPECT_GT(b.peek(entries), entries_then + 10'000) << "the handler keeps being entered";

  ASSERT_TRUE(b.cpu.storm().has_value()) << b.summary(1.0);
  EXPECT_EQ(b.cpu.storm()->handler, "TIM3_IRQHandler");
  EXPECT_EQ(b.cpu.storm()->cause, "TIM3_SR.CC4IF stays set");
  // The run may stop between an entry and the handler's first instruction.
  EXPECT_GE(b.cpu.storm()->entries, b.peek(entries)) << "every entry counted";
  EXPECT_LE(b.cpu.storm()->entries, b.peek(entries) + 1u) << "every entry counted once";
  EXPECT_EQ(b.diag.count("interrupt-storm"), 1u) << "reported once";
  auto stuck = b.stuck_reason();
  ASSERT_TRUE(stuck.has_value());
  EXPECT_EQ(stuck->rfind("thread mode starved: TIM3_IRQHandler re-entered ", 0), 0u) << *stuck;
  EXPECT_NE(stuck->find(" times: TIM3_SR.CC4IF stays set"), std::string::npos) << *stuck;
  EXPECT_FALSE(b.cpu.halted_in().has_value()) << "not a handler at a fixed point: it makes progress";
}

TEST(Board, TheRealImageHasNoInterruptStorm) {
  Board b;
  b.load(GATECOUNT_ELF);
  b.run_until(3 * kPsPerSecond);
  EXPECT_FALSE(b.cpu.storm().has_value());
  EXPECT_FALSE(b.stuck_reason().has_value());
}

// A change of the input announced ahead of its time (before the firmware has even set up TIM2)
// must count exactly as the same change made when its time comes: what TIM2 sees up to the
// change is the old input, whatever the firmware does to the timer in between.
TEST(Board, AnInputChangeAnnouncedAheadCountsAsOneMadeOnTime) {
  const Picos change = 3 * kPsPerSecond, end = 6 * kPsPerSecond;
  const SignalGenerator two_k(Waveform::square(hz(2000)));
  auto values_of = [&](bool ahead) {
    Board b;
    b.load(GATECOUNT_ELF);
    if (ahead) {
      b.change_signal(change, two_k);
    } else {
      b.run_until(change);
      b.change_signal(b.now(), two_k);
    }
    b.run_until(end);
    std::string shown;
    for (const auto& v : b.values()) shown += v.value.text() + " at " + std::to_string(v.time) + "; ";
    return shown;
  };
  const std::string on_time = values_of(false);
  EXPECT_NE(on_time.find("1000 at"), std::string::npos) << on_time;
  EXPECT_NE(on_time.find("2000 at"), std::string::npos) << on_time;
  EXPECT_EQ(values_of(true), on_time) << "values shown, announced ahead vs changed on time";
}
