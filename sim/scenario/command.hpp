#pragma once
// gatecount-sim --scenario FILE.yaml [FILE.yaml ...] [--junit FILE.xml] [-j N] [--image ELF]:
// reads every file first (one bad file: its one line, exit status 2, nothing run), then runs the
// files on boards of their own, N at a time (default: one per processor), and prints each file's
// report in file order as soon as it and those before it are done.
//
// Exit status: 0 when every step of every file passed, 1 when one failed (or a processor faulted
// or got stuck without a step that expected it), 2 for a bad command line or file, 3 when an
// output file (a picture, the plot, the JUnit report) could not be written, 130/143 when SIGINT
// or SIGTERM ended the runs early (the steps not reached are reported as such).
#include <functional>
#include <string>
#include <vector>

namespace gcsim::scenario {

// Whether the command line asks for scenarios (--scenario anywhere in it).
bool wants_scenarios(const std::vector<std::string>& args);
// `interrupted` returns the signal that asks the runs to end, or 0.
int scenario_main(const std::vector<std::string>& args, const std::function<int()>& interrupted);
// The options and the steps, for --help.
std::string scenario_usage();

}  // namespace gcsim::scenario
