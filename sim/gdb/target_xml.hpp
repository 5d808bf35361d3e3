#pragma once
// The target description gdb reads with qXfer:features:read: a Cortex-M4 with the single-precision
// FPU as gdb's M-profile features name it, so `info registers` shows the M-profile set and gdb
// unwinds exception frames.
#include <string>

namespace gcsim::gdb {

// "target.xml" and the feature files it includes; nullptr for an unknown annex.
const std::string* target_description(const std::string& annex);

}  // namespace gcsim::gdb
