// libFuzzer target for the command line: the input's bytes, cut into words at each NUL, are
// parsed as gatecount-sim's arguments. They must either give options or be refused with one
// UsageError line (no other exception, no line break, never an empty message).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/cli/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += static_cast<char>(data[i]);
  }
  if (args.size() > 64) return 0;
  try {
    const gcsim::SimOptions o = gcsim::parse_options(args);
    if (!o.help && o.firmware.empty()) __builtin_trap();
    if (o.screenshot)
      for (gcsim::Picos t : o.screenshot_at)
        if (t > o.seconds || gcsim::screenshot_path(*o.screenshot, t).empty()) __builtin_trap();
  } catch (const gcsim::UsageError& e) {
    const std::string_view m = e.what();
    if (m.empty()) __builtin_trap();
    // A value may itself hold a line break and is quoted as given; the message adds none.
    std::size_t breaks = 0;
    for (char c : m) breaks += c == '\n';
    std::size_t given = 0;
    for (std::size_t i = 0; i < size; ++i) given += data[i] == '\n';
    if (breaks > given) __builtin_trap();
  }
  return 0;
}
