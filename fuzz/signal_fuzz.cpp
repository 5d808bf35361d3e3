// libFuzzer target for the signal grammar: any text must either give a generator or be refused
// with one std::invalid_argument line that quotes it ("bad signal \"...\": ...", a line break
// in the text shown as \x0a). A generator must
// then answer as its own edges say: counts that add up over a split interval, a next change
// after the time asked, the level changing there, and as many rises walked as counted.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/devices/signal.hpp"

namespace {

// A time from the input's last bytes, so that the fuzzer steers where the questions are asked.
gcsim::Picos time_from(const std::uint8_t* data, std::size_t size, std::size_t from_end) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 4 && from_end + i < size; ++i) v = v << 8 | data[size - 1 - from_end - i];
  return static_cast<gcsim::Picos>(v) * 1000;  // up to about 4.3 ms
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  gcsim::SignalGenerator g;
  try {
    g = gcsim::parse_signal(text);
  } catch (const std::invalid_argument& e) {
    const std::string_view m = e.what();
    if (m.rfind("bad signal \"", 0) != 0 || m.find('\n') != std::string_view::npos) __builtin_trap();
    return 0;
  }
  if (g.describe().empty()) __builtin_trap();
  const gcsim::Picos a = time_from(data, size, 0), b = a + time_from(data, size, 4) / 64 + 1, m = a + (b - a) / 2;
  if (g.rising_edges(a, b) != g.rising_edges(a, m) + g.rising_edges(m, b)) __builtin_trap();
  // Walk the changes of a short stretch, at most a few thousand of them.
  std::uint64_t rises = 0, changes = 0;
  bool level = g.level(a);
  const gcsim::Picos end = a + 20'000'000;  // 20 us
  for (gcsim::Picos t = g.next_change(a); t <= end && changes < 4000; t = g.next_change(t), ++changes) {
    if (t == gcsim::kNever) break;
    const bool now = g.level(t);
    if (now == level) __builtin_trap();  // a change that changes nothing
    rises += now;
    level = now;
  }
  if (changes < 4000 && rises != g.rising_edges(a, end)) __builtin_trap();
  // The sampled count of a clock as the timers have it, on a stretch short enough to walk.
  const gcsim::ClockDomain clk(gcsim::hz(84'000'000), a % 997, 3);
  (void)g.sampled_rising_edges(a, a + 2'000'000, clk);
  return 0;
}
