/*
 * Runs scenario files as a batch from the command line and turns their outcome into an exit
 * status. The arguments become a CommandLine, every file is read into a Scenario, and worker
 * threads then take scenarios one at a time from a shared counter. Workers hand step results and
 * final results to one Printer, whose mutex guards what is printed and what is kept. After the
 * workers are joined, the collected results feed the total, the JUnit report and the status, so
 * results() must not be called before the join.
 */
#include "sim/scenario/command.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "sim/scenario/report.hpp"
#include "sim/scenario/run.hpp"
#include "sim/scenario/scenario.hpp"
#include "sim/trace/output_file.hpp"

namespace gcsim::scenario {

namespace {

constexpr int kPassed = 0, kFailed = 1, kUsage = 2, kOutput = 3;

struct CommandLine {
  std::vector<std::string> files;
  std::optional<std::string> junit, image;
  unsigned jobs = 0;  // 0: one per processor
};

struct UsageProblem {
  std::string what;
};

// The end pointer catches trailing text such as "4x", and the empty test is separate because
// strtol leaves end at the terminator for "" as well. A number too large for long comes back as
// LONG_MAX and fails the upper bound.
unsigned jobs_of(const std::string& v) {
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < 1 || n > 1024)
    throw UsageProblem{"-j: '" + v + "' is not a number of jobs from 1 to 1024"};
  return static_cast<unsigned>(n);
}

CommandLine parse(const std::vector<std::string>& args) {
  CommandLine c;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes "--junit=r.xml" apart at the equals sign, or else consumes the next argument by
    // advancing the loop's i. It must therefore be called once per option; a stays bound to the
    // option itself.
    auto value = [&](const std::string& name) {
      if (a.size() > name.size() && a.compare(0, name.size() + 1, name + "=") == 0) return a.substr(name.size() + 1);
      if (i + 1 >= args.size()) throw UsageProblem{name + " needs a value"};
      return args[++i];
    };
    auto is = [&](const std::string& name) { return a == name || a.compare(0, name.size() + 1, name + "=") == 0; };
    if (a == "--scenario") continue;  // the files follow
    if (is("--scenario"))
      c.files.push_back(value("--scenario"));
    else if (is("--junit"))
      c.junit = value("--junit");
    else if (is("--image"))
      c.image = value("--image");
    else if (is("--jobs"))
      c.jobs = jobs_of(value("--jobs"));
    else if (a == "-j")
      c.jobs = jobs_of(value("-j"));
    else if (a.size() > 2 && a.compare(0, 2, "-j") == 0)
      c.jobs = jobs_of(a.substr(2));
    else if (!a.empty() && a[0] == '-')
      throw UsageProblem{"unknown option '" + a + "' with --scenario (it takes --junit FILE, -j N and --image ELF)"};
    else
      c.files.push_back(a);
  }
  if (c.files.empty()) throw UsageProblem{"--scenario needs a scenario file (FILE.yaml)"};
  return c;
}

// The directory of this program: the build it belongs to is its parent.
std::string program_dir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::string p(buf, static_cast<std::size_t>(n));
  return p.substr(0, p.find_last_of('/'));
}

// "out/r.xml" gives "out", "/r.xml" gives "/" and "r.xml" gives ".".
std::string dir_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Prints the reports in file order while the runs go on: a file's heading and each of its step
// lines as soon as that line and every line before it are known, so that a long run shows its
// progress, and parallel runs never mix their lines.
class Printer {
 public:
  explicit Printer(const std::vector<Scenario>& scenarios) : scenarios_(scenarios), files_(scenarios.size()) {}

  void step(std::size_t file, std::size_t step, const StepResult& s) {
    std::lock_guard<std::mutex> lock(m_);
    files_[file].steps[step] = s;
    flush();
  }
  void finished(std::size_t file, ScenarioResult r) {
    std::lock_guard<std::mutex> lock(m_);
    files_[file].result = std::move(r);
    flush();
  }
  // Once every file has finished.
  std::vector<ScenarioResult> results() {
    // Moves the results out, so it can be called only once, and it takes no lock because the
    // workers have ended by then. Each file must have had its finished() call, or the optional is
    // empty here.
    std::vector<ScenarioResult> all;
    for (File& f : files_) all.push_back(std::move(*f.result));
    return all;
  }

 private:
  struct File {
    bool heading = false;
    std::size_t printed = 0;  // step lines printed
    std::map<std::size_t, StepResult> steps;
    std::optional<ScenarioResult> result;
  };

  // Call with m_ held. If steps 0 and 2 have arrived, step 0 is printed and printed stops at 1;
  // when step 1 comes, 1 and 2 follow together. Once the file has its result, the remaining lines
  // come from there, with the same counter preventing repeats, and the loop moves on to the next
  // file.
  void flush() {
    for (; current_ < files_.size(); ++current_) {
      File& f = files_[current_];
      if (!f.heading) std::cout << report_heading(heading(scenarios_[current_]));
      f.heading = true;
      if (!f.result) {
        for (auto it = f.steps.find(f.printed); it != f.steps.end() && it->first == f.printed;
             it = f.steps.find(++f.printed))
          std::cout << report_step(it->second);
        break;
      }
      for (; f.printed < f.result->steps.size(); ++f.printed) std::cout << report_step(f.result->steps[f.printed]);
      std::cout << report_tail(*f.result);
    }
    std::cout << std::flush;
  }

  // A reference: the scenarios must outlive the printer and keep their order, as file indexes
  // refer to both vectors.
  const std::vector<Scenario>& scenarios_;
  std::vector<File> files_;
  std::size_t current_ = 0;
  std::mutex m_;
};

int fail(const std::string& message, int status) {
  std::cerr << "gatecount-sim: " << message << "\n";
  return status;
}

}  // namespace

bool wants_scenarios(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--scenario" || a.rfind("--scenario=", 0) == 0) return true;
  return false;
}

int scenario_main(const std::vector<std::string>& args, const std::function<int()>& interrupted) {
  CommandLine cl;
  try {
    cl = parse(args);
  } catch (const UsageProblem& p) {
    return fail(p.what, kUsage);
  }
  // Named from the current directory when it lies below it: "build/firmware/gatecount.elf".
  std::error_code ec;
  const std::filesystem::path build_path = std::filesystem::path(program_dir()).parent_path();
  // With the build in /w/build, running from /w gives "build", while running from /w/other gives
  // "../build" and so the absolute path is kept.
  const std::filesystem::path near = std::filesystem::proximate(build_path, ec);
  const std::string build = (ec || near.empty() || *near.begin() == ".." ? build_path : near).string();
  ReadOptions ro{.default_image = cl.image.value_or(build + "/firmware/gatecount.elf"), .build_dir = build};

  // Every file is read before anything runs.
  std::vector<Scenario> scenarios;
  // Reading goes on after a bad file, so that one call reports the problems of all the files.
  bool bad = false;
  for (const std::string& f : cl.files) {
    try {
      scenarios.push_back(read_scenario(f, ro));
    } catch (const ScenarioError& e) {
      std::cerr << "gatecount-sim: " << e.what() << "\n";
      bad = true;
    }
  }
  if (bad) return kUsage;

  // Created before the runs, so that a failure here ends the program before any time is spent on
  // them.
  std::unique_ptr<OutputFile> junit;
  try {
    if (cl.junit) junit = std::make_unique<OutputFile>(*cl.junit, "JUnit report");
  } catch (const std::exception& e) {
    return fail(e.what(), kOutput);
  }

  RunOptions opts{.picture_dir = cl.junit ? dir_of(*cl.junit) : ".", .interrupted = interrupted, .on_step = {}};
  Printer printer(scenarios);
  std::atomic<std::size_t> next{0};
  // hardware_concurrency() may return 0, hence the floor of 1. More threads than files would have
  // nothing to do: 8 processors and 3 files give 3 workers.
  const unsigned jobs =
      std::min<std::size_t>(cl.jobs ? cl.jobs : std::max(1u, std::thread::hardware_concurrency()), scenarios.size());
  auto work = [&] {
    for (std::size_t i; (i = next++) < scenarios.size();) {
      RunOptions mine = opts;
      // i is captured by value so that the callback keeps this file's index.
      mine.on_step = [&printer, i](std::size_t step, const StepResult& s) { printer.step(i, step, s); };
      ScenarioResult r;
      try {
        r = run_scenario(scenarios[i], mine);
      } catch (const std::exception& e) {
        // An exception leaving a thread would terminate the program. It becomes a result with a
        // lost entry instead, which leads to status 3, and finished() is still called for the
        // file.
        r = heading(scenarios[i]);
        r.lost.push_back(scenarios[i].file + ": the run stopped: " + e.what());
      }
      printer.finished(i, std::move(r));
    }
  };
  std::vector<std::thread> workers;
  for (unsigned k = 0; k < jobs; ++k) workers.emplace_back(work);
  for (std::thread& t : workers) t.join();

  std::vector<ScenarioResult> all = printer.results();
  if (all.size() > 1) std::cout << report_total(all);
  std::vector<std::string> lost;
  for (const ScenarioResult& r : all) lost.insert(lost.end(), r.lost.begin(), r.lost.end());
  if (junit) {
    junit->stream() << junit_xml(all);
    if (!junit->close()) lost.push_back(junit->error());
  }
  for (const std::string& e : lost) std::cerr << "gatecount-sim: " << e << "\n";
  std::cout << std::flush;

  // The order sets the precedence: an interrupt (signal 2 gives 130) outranks lost output, which
  // outranks a failed step.
  if (const int sig = interrupted(); sig != 0) return 128 + sig;
  if (!lost.empty()) return kOutput;
  for (const ScenarioResult& r : all)
    if (!r.passed()) return kFailed;
  return kPassed;
}

std::string scenario_usage() {
  return "\nScenarios: gatecount-sim --scenario FILE.yaml [FILE.yaml ...] [--junit FILE.xml] [-j N] [--image ELF]\n"
         "  runs each file's steps on a board of its own (N files at a time, default one per processor)\n"
         "  and reports every step; exit 0 when all passed, 1 when one failed, 2 for a bad file (nothing\n"
         "  is run), 3 when a picture or the report could not be written, 130/143 when interrupted.\n"
         "  --junit FILE.xml  the results as JUnit XML; failure pictures go beside it (else to .)\n"
         "  --image ELF       the image of files without image: (default: this build's firmware)\n" +
         steps_help();
}

}  // namespace gcsim::scenario
