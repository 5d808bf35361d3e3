// GPIO ports: register semantics, pad levels seen by IDR and by the board's devices, the lock.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/periph/gpio.hpp"
#include "test_signals.hpp"
#include "tests/sim/test_text.hpp"

using namespace gcsim;
using gcsim::test::ConstantLevel;
using gcsim::test::SquareWave;

namespace {

using gcsim::test::hex;

// Exercises a port through its registers and observes it in three ways: by reading registers back,
// by recording what output listeners are told, and by recording what a peripheral input behind an
// alternate function is told. Register writes, wires and outside signals all feed the pad levels,
// and a callback is expected only when a driven pad or a routed input is affected. Each record
// keeps the time it was delivered with, so the tests check when something is published as well as
// what. Tests that need other reset values or a fresh port per case build their own instead of
// using the fixture's.
struct Published {
  std::uint16_t levels, driven, changed;
  Picos time;
};

class GpioTest : public ::testing::Test {
 protected:
  // Registering the listener publishes nothing by itself, since no pin of port D is driven after
  // reset; the first entry therefore comes from the test's own first write that makes a pin an
  // output.
  GpioTest() {
    port.add_output_listener([this](std::uint16_t l, std::uint16_t d, std::uint16_t c, Picos t) {
      published.push_back({l, d, c, t});
    });
  }
  std::uint32_t rd(std::uint32_t off) { return port.read(off, 4, now); }
  void wr(std::uint32_t off, std::uint32_t v) { port.write(off, v, 4, now); }

  GpioPort port{'D'};
  // Grows over the whole test and is never cleared, so the expected sizes are running totals.
  std::vector<Published> published;
  // Passed with each access made through rd and wr. It does not advance by itself; a test that
  // checks times has to move it.
  Picos now = 1000;
};

}  // namespace

// Ports A and B start with some pins already in alternate mode: 0xA8000000 is the field value 2
// for pins 13 to 15, and 0x00000280 the same for pins 3 and 4. A whole-register write of MODER on
// these ports would undo that.
TEST(GpioReset, PortSpecificResetValues) {
  struct Case {
    char port;
    std::uint32_t moder, ospeedr, pupdr;
  } cases[] = {
      {'A', 0xA8000000u, 0x0C000000u, 0x64000000u},
      {'B', 0x00000280u, 0x000000C0u, 0x00000100u},
      {'C', 0, 0, 0},
      {'D', 0, 0, 0},
      {'E', 0, 0, 0},
      {'H', 0, 0, 0},
  };
  for (const Case& c : cases) {
    GpioPort p(c.port);
    SCOPED_TRACE(p.name());
    EXPECT_EQ(hex(p.read(GpioPort::MODER, 4, 0)), hex(c.moder));
    EXPECT_EQ(hex(p.read(GpioPort::OSPEEDR, 4, 0)), hex(c.ospeedr));
    EXPECT_EQ(hex(p.read(GpioPort::PUPDR, 4, 0)), hex(c.pupdr));
    for (std::uint32_t off : {GpioPort::OTYPER, GpioPort::ODR, GpioPort::LCKR, GpioPort::AFRL, GpioPort::AFRH})
      EXPECT_EQ(p.read(off, 4, 0), 0u) << p.register_name(off);
  }
}

TEST_F(GpioTest, BsrrSetWinsResetClearsAndReadsZero) {
  wr(GpioPort::ODR, 0x00F0u);
  // From 0x00F0, the reset half clears pins 4 and 5, leaving 0x00C0, and the set half then adds
  // 0x0011, giving 0x00D1.
  wr(GpioPort::BSRR, 0x00300011u);  // set 0 and 4, reset 4 and 5: pin 4 is set
  EXPECT_EQ(hex(rd(GpioPort::ODR)), hex(0x00D1u));
  EXPECT_EQ(rd(GpioPort::BSRR), 0u);
  // At offset 2 the value's bit 7 lands on bit 23 of the register, which resets pin 7: 0x00D1
  // becomes 0x0051.
  port.write(GpioPort::BSRR + 2, 0x0080u, 2, now);  // half-word write to the reset half
  EXPECT_EQ(hex(rd(GpioPort::ODR)), hex(0x0051u));
}

TEST_F(GpioTest, WriteMasksAndReadOnlyIdr) {
  wr(GpioPort::OTYPER, 0xFFFFFFFFu);
  EXPECT_EQ(hex(rd(GpioPort::OTYPER)), hex(0xFFFFu));
  wr(GpioPort::ODR, 0xFFFFFFFFu);
  EXPECT_EQ(hex(rd(GpioPort::ODR)), hex(0xFFFFu));
  // All pins are still inputs without pulls and nothing is connected, so any 1 read from IDR
  // afterwards could only come from this write.
  wr(GpioPort::IDR, 0xFFFFFFFFu);
  wr(GpioPort::ODR, 0);
  EXPECT_EQ(hex(rd(GpioPort::IDR)), hex(0)) << "IDR took a write";
}

// Each row sets the output data or the outside level against the expected result where it can, so
// that a wrong source shows up. The push-pull rows drive against the input, the released
// open-drain pin gives way to a low line, and analog mode reads 0 despite a pull-up and a high
// input.
TEST_F(GpioTest, IdrReadsPadLevelFromModeInputAndPull) {
  struct Case {
    const char* what;
    unsigned mode, otype, pupd, odr;
    int input;  // -1 unconnected, else constant level
    bool expect;
  } cases[] = {
      {"input, no pull, unconnected", 0, 0, 0, 0, -1, false},
      {"input, pull-up, unconnected", 0, 0, 1, 0, -1, true},
      {"input, pull-down, unconnected", 0, 0, 2, 1, -1, false},
      {"input driven high outside, pull-down", 0, 0, 2, 0, 1, true},
      {"input driven low outside, pull-up", 0, 0, 1, 1, 0, false},
      {"push-pull output high", 1, 0, 0, 1, 0, true},
      {"push-pull output low, input high", 1, 0, 1, 0, 1, false},
      {"open-drain output released, pull-up", 1, 1, 1, 1, -1, true},
      {"open-drain output released, line low", 1, 1, 1, 1, 0, false},
      {"open-drain output low", 1, 1, 1, 0, 1, false},
      {"alternate, nothing routed, input high", 2, 0, 0, 0, 1, true},
      {"analog, input high", 3, 0, 1, 1, 1, false},
  };
  ConstantLevel high(true), low(false);
  for (const Case& c : cases) {
    // A new port for each row keeps the previous row's input from staying connected. Port E has
    // all-zero reset values, so writing whole registers for one pin disturbs no other.
    GpioPort p('E');
    const unsigned pin = 9;
    p.write(GpioPort::MODER, c.mode << (2 * pin), 4, 0);
    p.write(GpioPort::OTYPER, c.otype << pin, 4, 0);
    p.write(GpioPort::PUPDR, c.pupd << (2 * pin), 4, 0);
    p.write(GpioPort::ODR, c.odr << pin, 4, 0);
    if (c.input >= 0) p.connect_input(pin, c.input ? &high : &low);
    EXPECT_EQ(((p.read(GpioPort::IDR, 4, 0) >> pin) & 1u) != 0, c.expect) << c.what;
  }
}

TEST_F(GpioTest, IdrSamplesAConnectedSignalAtTheAccessTime) {
  SquareWave wave(hz(1000));  // high for the first 0.5 ms of each ms
  port.connect_input(3, &wave);
  EXPECT_EQ(port.read(GpioPort::IDR, 4, 100 * kPsPerUs) & 0x8u, 0x8u);
  EXPECT_EQ(port.read(GpioPort::IDR, 4, 600 * kPsPerUs) & 0x8u, 0u);
}

TEST_F(GpioTest, IdrVariesWithTimeOnlyOnceASignalIsConnected) {
  EXPECT_FALSE(port.varies_with_time(GpioPort::IDR)) << "pins at their pulls only";
  SquareWave wave(hz(1000));
  port.connect_input(3, &wave);
  EXPECT_TRUE(port.varies_with_time(GpioPort::IDR));
  for (std::uint32_t off : {GpioPort::MODER, GpioPort::ODR, GpioPort::BSRR})
    EXPECT_FALSE(port.varies_with_time(off)) << port.register_name(off);
}

TEST_F(GpioTest, OutputListenerFiresOncePerWriteWithAllChangedPins) {
  // Two bits per pin, with 01 meaning output: 0x55 covers pins 0 to 3 and 0x5000 pins 6 and 7,
  // hence the driven mask 0x00CF.
  wr(GpioPort::MODER, 0x00005055u);  // PD0-PD3, PD6 and PD7 outputs
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].driven, 0x00CFu);
  EXPECT_EQ(published[0].changed, 0x00CFu) << "pins that start being driven count as changed";

  now = 2000;
  wr(GpioPort::ODR, 0x004Au);  // data nibble 1010 and E high in one write
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].changed, 0x004Au);
  EXPECT_EQ(published[1].levels & published[1].driven, 0x004Au);
  EXPECT_EQ(published[1].time, 2000u);

  wr(GpioPort::ODR, 0x004Au | 0x0100u);  // PD8 is an input: no driven pad changes
  wr(GpioPort::ODR, 0x004Au | 0x0100u);
  EXPECT_EQ(published.size(), 2u) << "callback without a change of a driven pad";

  // This write also clears bit 8, but PD8 is not driven. Of the difference between 0x014A and
  // 0x0045, which is 0x010F, only 0x000F is reported.
  wr(GpioPort::ODR, 0x0045u);
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[2].changed, 0x000Fu) << "all four data pins changed in one callback";
}

TEST_F(GpioTest, AlternateOutputFollowsItsWireOnlyWithThatFunction) {
  GpioPort portb('B');
  Wire oc4("TIM3.OC4");
  std::vector<Published> seen;
  portb.add_output_listener([&](std::uint16_t l, std::uint16_t d, std::uint16_t c, Picos t) {
    seen.push_back({l, d, c, t});
  });
  portb.connect_alternate_output(1, 2, oc4);

  oc4.set(true, 100);
  EXPECT_TRUE(seen.empty()) << "PB1 is still an input";
  // The function is chosen before the mode, so the pin starts being driven with the wire's present
  // level, already high since time 100, and a single callback reports it.
  portb.write(GpioPort::AFRL, 2u << 4, 4, 200);
  // The read keeps the alternate modes that pins 3 and 4 of port B have from reset.
  portb.write(GpioPort::MODER, portb.read(GpioPort::MODER, 4, 200) | (2u << 2), 4, 300);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].levels & 0x2u, 0x2u);
  EXPECT_TRUE(portb.is_alternate(1, 2));

  oc4.set(false, 12345);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].time, 12345u) << "published with the wire's time";
  EXPECT_EQ(seen[1].levels & 0x2u, 0u);
  EXPECT_EQ(portb.read(GpioPort::IDR, 4, 12345) & 0x2u, 0u);

  portb.write(GpioPort::AFRL, 1u << 4, 4, 20000);  // AF1: TIM3_CH4 no longer routed
  oc4.set(true, 30000);
  EXPECT_EQ(seen.size(), 3u) << "the pin stopped being driven, then must not follow the wire";
}

// The key is three writes with the same pin mask and LCKK at 1, 0, 1, followed by a read. Only pin
// 0 is in the mask, so the other pins must still accept new settings.
TEST_F(GpioTest, LockSequenceFreezesLockedPinsUntilReset) {
  wr(GpioPort::MODER, 0x00000005u);
  const std::uint32_t key = GpioPort::LCKR_LCKK;
  wr(GpioPort::LCKR, key | 0x0001u);
  wr(GpioPort::LCKR, 0x0001u);
  wr(GpioPort::LCKR, key | 0x0001u);
  rd(GpioPort::LCKR);
  EXPECT_EQ(hex(rd(GpioPort::LCKR)), hex(key | 0x0001u)) << "LCKK does not read 1 after the sequence";
  ASSERT_TRUE(port.locked());

  // Pin 0 keeps its mode 01 while the other fields become 11, which makes the lowest hex digit
  // 1101, or D.
  wr(GpioPort::MODER, 0xFFFFFFFFu);
  EXPECT_EQ(hex(rd(GpioPort::MODER)), hex(0xFFFFFFFDu)) << "pin 0 changed mode while locked";
  wr(GpioPort::PUPDR, 0x3u);
  EXPECT_EQ(rd(GpioPort::PUPDR), 0u);
  wr(GpioPort::AFRL, 0xFFFFFFFFu);
  EXPECT_EQ(hex(rd(GpioPort::AFRL)), hex(0xFFFFFFF0u));
  wr(GpioPort::ODR, 0x1u);
  EXPECT_EQ(rd(GpioPort::ODR), 1u) << "the output data is never locked";
  wr(GpioPort::LCKR, 0);
  EXPECT_EQ(rd(GpioPort::LCKR), key | 0x0001u) << "LCKR changed while locked";

  port.reset();
  EXPECT_FALSE(port.locked());
  wr(GpioPort::MODER, 0x3u);
  EXPECT_EQ(rd(GpioPort::MODER), 0x3u);
}

// Every row breaks one rule of the sequence: a constant mask, LCKK low in the second write, and
// three writes in all. The read that would complete a correct sequence follows each time.
TEST_F(GpioTest, BrokenLockSequenceDoesNotLock) {
  const std::uint32_t key = GpioPort::LCKR_LCKK;
  struct Case {
    const char* what;
    std::vector<std::uint32_t> writes;
  } cases[] = {
      {"LCK bits change in the middle", {key | 0x1u, 0x3u, key | 0x3u}},
      {"second write keeps LCKK = 1", {key | 0x1u, key | 0x1u, key | 0x1u}},
      {"only two writes", {key | 0x1u, 0x1u}},
  };
  for (const Case& c : cases) {
    GpioPort p('C');
    for (std::uint32_t w : c.writes) p.write(GpioPort::LCKR, w, 4, 0);
    p.read(GpioPort::LCKR, 4, 0);
    EXPECT_FALSE(p.locked()) << c.what;
    EXPECT_EQ(p.read(GpioPort::LCKR, 4, 0) & key, 0u) << c.what;
  }
}

// A peripheral input behind an alternate function is told what it sees at the instant a write of
// MODER, AFRH or PUPDR, or a new schedule of the outside signal, changes it, and only then.
TEST(GpioAlternateInput, IsToldWhatItSeesAtTheInstantTheRoutingChanges) {
  struct Delivery {
    bool seen_signal;  // the outside signal, or else no signal (another mode) or the pull's level
    bool seen_nothing;
    bool high;  // its level at the delivery
    Picos time;
  };
  GpioPort port{'C'};
  SquareWave wave{hz(1000)};
  std::vector<Delivery> log;
  // Connecting delivers the present state at once, with time 0, before any register is written.
  // Comparing the pointer with &wave separates the outside signal from the level source that
  // stands for the pull.
  port.connect_alternate_input(9, 3, [&](const EdgeSource* s, Picos t) {
    log.push_back({s == &wave, s == nullptr, s != nullptr && s->level(t), t});
  });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].seen_nothing) << "an input pin out of reset routes nothing";

  // Pin 9 is the second field of AFRH, four bits from bit 4, and the tenth field of MODER and
  // PUPDR, two bits from bit 18.
  const std::uint32_t af3 = 3u << 4, alternate = 2u << 18, pull_up = 1u << 18;
  port.write(GpioPort::AFRH, af3, 4, 100);             // still an input: nothing changes
  port.write(GpioPort::MODER, alternate, 4, 200);      // the pin's level, its pull (none): low
  port.write(GpioPort::PUPDR, pull_up, 4, 300);        // the level of the pull-up
  port.connect_input(9, &wave, 400);                   // the outside signal
  port.write(GpioPort::OSPEEDR, 0xFFFFFFFFu, 4, 500);  // no change of what the input sees
  port.input_changed(9, 600);                          // a new schedule of the same signal
  port.write(GpioPort::AFRH, 0, 4, 700);               // another function: nothing
  ASSERT_EQ(log.size(), 6u);
  const Picos times[] = {0, 200, 300, 400, 600, 700};
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].time, times[i]) << "delivery " << i;
  EXPECT_FALSE(log[1].seen_nothing || log[1].seen_signal || log[1].high) << "a floating pin reads low";
  EXPECT_FALSE(log[2].seen_nothing || log[2].seen_signal);
  EXPECT_TRUE(log[2].high) << "the pull-up's level";
  EXPECT_TRUE(log[3].seen_signal && log[4].seen_signal);
  EXPECT_TRUE(log[5].seen_nothing);
}
