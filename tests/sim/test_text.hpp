#pragma once
// Text for failure messages shared by the model tests.
#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/core/diag.hpp"

namespace gcsim::test {

inline std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// One line per diagnostic: "[code] message".
inline std::string diag_dump(const Diagnostics& d) {
  std::string s;
  for (const auto& i : d.items()) s += "  [" + i.code + "] " + i.message + "\n";
  return s.empty() ? "  (none)\n" : s;
}

}  // namespace gcsim::test
