#pragma once
// The files a run will write, checked together before any of them is created: none may be the
// firmware, standard output or standard error, or another output (compared by device and inode,
// so a symbolic or hard link is seen through, and for a file yet to be made by its folder's and
// its own name), and each must be a file or a device that can be written. The null device may be
// named any number of times.
#include <optional>
#include <string>
#include <vector>

#include "sim/cli/options.hpp"

namespace gcsim {

// One file a run writes: the option that names it, its role in messages and its path.
struct OutputPath {
  std::string option;  // "--vcd", "--screenshot-at 2.5s"
  std::string role;    // "waveform"
  std::string path;
};

// Every file the options name, the screenshots at their times included; the timeline to standard
// output (--json -) is not a file and is left out.
std::vector<OutputPath> output_paths(const SimOptions& opt);

// Why the outputs cannot be written, with the exit status that says so.
struct OutputRefusal {
  int status;           // kExitUsage for a path that must not be written, kExitOutput for one that cannot
  std::string message;  // one line
};

std::optional<OutputRefusal> check_outputs(const SimOptions& opt);

}  // namespace gcsim
