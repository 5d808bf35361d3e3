// The PE8 marker: built with the option, the pin is high exactly while the gate-end handler runs;
// built without it (the image that is flashed by default), port E stays unclocked and PE8 silent.
#include <vector>

#include "firmware_board.hpp"

namespace gcsim::test {
namespace {

TEST(Marker, Pe8IsHighWhileTheGateEndHandlerRuns) {
  auto b = std::make_unique<TestBoard>();
  b->load(GATECOUNT_PE8_ELF);
  std::vector<Picos> entries, returns;
  b->cpu.on_exception([&](const ExceptionEvent& e) {
    if (e.exception != kTim3Exception) return;
    (e.entry ? entries : returns).push_back(e.time);
  });
  // The bring-up is the default image's, with port E clocked as well.
  b->run_until(reference_start() + gate_end(2) + kShown);
  EXPECT_NE(b->peek(kRcc.address(Rcc::AHB1ENR)) & (1u << kGpioE.gate.bit), 0u) << "port E clocked";

  // The first change is the pin becoming an output, driven low.
  ASSERT_FALSE(b->pe8().empty());
  EXPECT_FALSE(b->pe8().front().level);
  std::vector<PinChange> pulses(b->pe8().begin() + 1, b->pe8().end());
  ASSERT_EQ(entries.size(), 3u) << "three gate ends, the first at " << Seconds{kFirstGateEnd} << " after the start";
  ASSERT_EQ(pulses.size(), 2 * entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_TRUE(pulses[2 * i].level);
    EXPECT_FALSE(pulses[2 * i + 1].level);
    EXPECT_GT(pulses[2 * i].time, entries[i]);
    EXPECT_LT(pulses[2 * i + 1].time, returns[i]);
    EXPECT_LT(pulses[2 * i + 1].time - pulses[2 * i].time, 2 * kPsPerUs) << "the handler is a few dozen cycles";
  }
  // The marker changes nothing else: the count is still shown.
  EXPECT_EQ(count_row(*b), value_row(1000)) << screen(*b);
}

TEST(Marker, DefaultImageLeavesPortEUnclocked) {
  auto b = firmware_board(square(1000));
  b->run_until(3 * kSecond);
  EXPECT_EQ(b->peek(kRcc.address(Rcc::AHB1ENR)), 0x0010008Fu);
  EXPECT_TRUE(b->pe8().empty());
  // The handler's writes to the unclocked port are dropped by the bus, as on the device.
  std::size_t dropped = 0;
  for (const BusAccess& a : b->accesses()) dropped += a.address == kGpioE.address(GpioPort::ODR) && a.clock_off;
  EXPECT_GE(dropped, 2u);
}

}  // namespace
}  // namespace gcsim::test
