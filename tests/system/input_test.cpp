// Real signals on the real image: a glitch in every period doubles the count, the image built with
// TIM2's ETR filter shows the true count, narrow pulses lose the counts the synchroniser misses,
// and the waveform's one-bit LCD wires follow the data bus edge for edge.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "firmware_board.hpp"

namespace gcsim::test {
namespace {

std::unique_ptr<TestBoard> board_with(const char* elf, const std::string& signal, bool fast_forward = true) {
  BoardConfig cfg;
  cfg.signal = parse_signal(signal);
  cfg.cpu.fast_forward = fast_forward;
  auto b = std::make_unique<TestBoard>(cfg);
  b->load(elf);
  return b;
}

// The count the display shows after each of the first gates.
std::vector<std::int64_t> shown_counts(TestBoard& b, int gates) {
  std::vector<std::int64_t> shown;
  b.run_until(kBootDone);
  Picos start = reference_start();
  for (int g = 0; g < gates; ++g) {
    b.run_until(start + gate_end(g) + kShown);
    shown.push_back(b.shown_value().value_or(-1).units);
  }
  return shown;
}

struct GlitchCase {
  const char* image_name;
  const char* elf;
  const char* signal;
  std::int64_t want;
};

TEST(RealSignals, AGlitchCountsTwiceWithoutTheFilterAndNotAtAllWithIt) {
  const GlitchCase cases[] = {
      {"product image", GATECOUNT_ELF, "square:1k,glitch=50ns@270", 2000},
      {"product image", GATECOUNT_ELF, "square:1k,glitch=50ns@270,every=10", 1100},
      {"ETR filter image", GATECOUNT_ETR_FILTER_ELF, "square:1k,glitch=50ns@270", 1000},
      {"ETR filter image", GATECOUNT_ETR_FILTER_ELF, "square:1k,glitch=50ns@270,every=10", 1000},
      {"ETR filter image", GATECOUNT_ETR_FILTER_ELF, "square:1k", 1000},
      {"ETR filter image", GATECOUNT_ETR_FILTER_ELF, "square:1M", 1000000},
      // The window caps the rate too: the 40 ns phases of 12.3 MHz never hold for 8 samples.
      {"ETR filter image", GATECOUNT_ETR_FILTER_ELF, "square:12345678", 0},
      // A glitch wider than the filter's 95 ns window is a pulse like any other.
      {"ETR filter image", GATECOUNT_ETR_FILTER_ELF, "square:1k,glitch=200ns@270", 2000},
  };
  for (const GlitchCase& c : cases) {
    auto b = board_with(c.elf, c.signal);
    for (std::int64_t shown : shown_counts(*b, 2))
      EXPECT_EQ(Hertz{shown}, Hertz{c.want}) << c.image_name << ", " << c.signal << screen(*b);
  }
}

// A source that is not locked to the board's crystal (1.000037 MHz) sweeps its pulses over the
// 84 MHz sampling instants: a 5 ns pulse is caught in 5 / 11.905 of the periods.
TEST(RealSignals, NarrowPulsesFromAFreeRunningSourceLoseTheCountsTheSynchroniserMisses) {
  auto b = board_with(GATECOUNT_ELF, "pulse:1.000037M,width=5ns");
  double predicted = 1'000'037 * 5.0 / (1000.0 / 84);
  for (std::int64_t shown : shown_counts(*b, 2))
    EXPECT_NEAR(static_cast<double>(shown), predicted, 0.001 * 1'000'037) << screen(*b);
  EXPECT_EQ(b->diag.count("etr-width"), 1u);
}

TEST(RealSignals, JitterIsReproducibleBySeedAndStaysWithinTheLastDigits) {
  const char* signal = "square:1234567,jitter=2ns,seed=99";
  auto a = board_with(GATECOUNT_ELF, signal);
  auto again = board_with(GATECOUNT_ELF, signal);
  auto stepped = board_with(GATECOUNT_ELF, signal, false);  // every idle loop executed
  std::vector<std::int64_t> first = shown_counts(*a, 2), second = shown_counts(*again, 2);
  EXPECT_EQ(first, second) << "the same seed gave other counts";
  EXPECT_EQ(shown_counts(*stepped, 2), first) << "without fast-forward the same seed gave other counts";
  for (std::int64_t shown : first) EXPECT_LE(Hertz{std::llabs(shown - 1234567)}, Hertz{2}) << screen(*a);
}

// The waveform, read back: for each LCD_D4 ... LCD_D7 wire and the LCD_D7_D4 vector, the values
// after every time stamp.
struct Waves {
  std::string timescale;
  std::vector<std::pair<std::uint64_t, std::map<std::string, std::string>>> steps;  // stamp, changes
};

Waves read_waves(const std::string& path) {
  std::ifstream in(path);
  Waves w;
  std::map<std::string, std::string> names;  // code -> name
  std::string line;
  bool defs = true;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string tok;
    ls >> tok;
    if (defs) {
      if (tok == "$timescale") ls >> w.timescale;
      if (tok == "$var") {
        std::string type, width, code, name;
        ls >> type >> width >> code >> name;
        names[code] = name;
      }
      if (tok == "$enddefinitions") defs = false;
      continue;
    }
    if (tok.empty() || tok[0] == '$') continue;
    if (tok[0] == '#') {
      w.steps.push_back({std::stoull(tok.substr(1)), {}});
      continue;
    }
    std::string value = tok[0] == 'b' ? tok.substr(1) : tok.substr(0, 1);
    std::string code = tok[0] == 'b' ? (ls >> tok, tok) : tok.substr(1);
    if (!w.steps.empty()) w.steps.back().second[names[code]] = value;
  }
  return w;
}

// With the bus vector asked for, it and the one-bit wires change together; without it the file has
// no vector (sigrok's import stops at a vector's first change).
TEST(RealSignals, TheWaveformsOneBitLcdWiresFollowTheDataBusEdgeForEdge) {
  for (Picos step : {Picos{1}, Picos{1000}, Picos{10'000}}) {
    const std::string path = ::testing::TempDir() + "input_test_" + std::to_string(step) + ".vcd";
    {
      auto b = board_with(GATECOUNT_ELF, "square:1k");
      b->attach_vcd(path, step, true);
      b->run_until(kBootDone);
      ASSERT_TRUE(b->close_outputs().empty());
    }
    Waves w = read_waves(path);
    EXPECT_EQ(w.timescale, step == 1 ? "1ps" : step == 1000 ? "1ns" : "10ns");
    std::string bus = "????", bits = "????";  // D7 ... D4, as the vector prints them
    std::uint64_t bus_changes = 0;
    for (const auto& [stamp, changes] : w.steps) {
      bool bus_moved = false, bit_moved = false;
      if (auto it = changes.find("LCD_D7_D4"); it != changes.end()) {
        std::string v = it->second == "x" ? "xxxx" : it->second;
        bus_moved = v != bus;
        bus = v;
      }
      for (unsigned b = 0; b < 4; ++b) {
        auto it = changes.find("LCD_D" + std::to_string(4 + b));
        if (it == changes.end()) continue;
        bit_moved |= bits[3 - b] != it->second[0];
        bits[3 - b] = it->second[0];
      }
      bus_changes += bus_moved;
      ASSERT_EQ(bits, bus) << "at #" << stamp << " (timescale " << w.timescale << ")";
      ASSERT_EQ(bit_moved, bus_moved) << "at #" << stamp << " (timescale " << w.timescale << ")";
    }
    EXPECT_GT(bus_changes, 50u) << "the display's initialisation and caption move the bus";
    std::remove(path.c_str());
  }
  const std::string path = ::testing::TempDir() + "input_test_bits.vcd";
  {
    auto b = board_with(GATECOUNT_ELF, "square:1k");
    b->attach_vcd(path);
    b->run_until(kBootDone);
    ASSERT_TRUE(b->close_outputs().empty());
  }
  std::size_t bits = 0;
  for (const auto& [stamp, changes] : read_waves(path).steps) {
    EXPECT_EQ(changes.count("LCD_D7_D4"), 0u) << "at #" << stamp;
    bits += changes.count("LCD_D4");
  }
  EXPECT_GT(bits, 20u) << "changes of LCD_D4 during the initialisation and the caption";
  std::remove(path.c_str());
}

}  // namespace
}  // namespace gcsim::test
