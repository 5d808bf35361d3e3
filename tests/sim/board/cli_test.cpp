// gatecount-sim as a user runs it: the exit status and what it prints, for good and bad input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <utility>

#include "gatecount_design.hpp"

namespace {

struct Result {
  int status;
  std::string out;
};

// Runs a shell command line and collects its standard output and exit status.
Result run_command(const std::string& cmd) {
  Result r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Runs the program with `args`; standard error goes to the same text.
Result run(const std::string& args) { return run_command(std::string(GATECOUNT_SIM) + " " + args + " 2>&1"); }

// Runs a shell command line (for limits set with ulimit before the program starts).
Result run_shell(const std::string& script) {
  std::string quoted;
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return run_command("sh -c '" + quoted + "' 2>&1");
}

// The whole content of a file; empty when it cannot be read.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string temp_file(const std::string& name, const std::string& content) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// A folder of this process's own, made empty, for a test's files.
std::string fresh_dir(const std::string& name) {
  const std::string dir = ::testing::TempDir() + name + "-" + std::to_string(getpid());
  run_shell("rm -rf " + dir + " && mkdir -p " + dir);
  return dir;
}

struct Refusal {
  const char* name;
  std::string args;
  const char* says;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithOneLineAndANonZeroExit) {
  Result r = run(GetParam().args);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  EXPECT_EQ(r.out.rfind("gatecount-sim: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(GetParam().says), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, Refused,
    ::testing::Values(Refusal{"UnknownOption", "--frob " GATECOUNT_ELF, "unknown option '--frob'"},
                      Refusal{"FrequencyOutOfRange", "--freq 200M " GATECOUNT_ELF, "out of range"},
                      Refusal{"SignalThatDoesNotParse", "--signal 'square:1k,duty=2' " GATECOUNT_ELF, "duty"},
                      Refusal{"MissingFile", "/nonexistent/fw.elf", "/nonexistent/fw.elf"},
                      Refusal{"NotAnElf", temp_file("notelf.elf", "hello, this is text\n"), "not an ELF"}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST(Cli, ShowsTheScreenAndASummary) {
  std::string json = ::testing::TempDir() + "run.json";
  Result r = run("--freq 12345 --seconds 2.5 --json " + json + " " GATECOUNT_ELF);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("│" + design::caption_row() + "│"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("│" + design::value_row(12345) + "│"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("displayed values  (each change) 12345"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("timing violations 0"), std::string::npos) << r.out;
  const std::string text = file_bytes(json);
  EXPECT_NE(text.find("\"shown_value\": 12345"), std::string::npos) << text;
}

// The end screen and two earlier ones as PNG, the run as SVG: at 1 s the display has its caption
// only, at 2.5 s it shows the count it still shows at the end, so those two files are the same.
TEST(Cli, WritesScreenshotsAtTheTimesGivenAndThePlot) {
  // A folder of this process's own: other test runs on the machine write pictures of these names.
  const std::string dir = ::testing::TempDir() + "cli-screenshots-" + std::to_string(getpid()) + "/";
  ASSERT_EQ(run_shell("mkdir -p " + dir).status, 0);
  Result r = run("--quiet --screenshot " + dir + "lcd.png --screenshot-at 1s --screenshot-at=2.5s --plot " + dir +
                 "run.svg " GATECOUNT_ELF);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string end = file_bytes(dir + "lcd.png"), at1 = file_bytes(dir + "lcd-1s.png"),
                    at2 = file_bytes(dir + "lcd-2.5s.png");
  EXPECT_EQ(end.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(at1.empty());
  EXPECT_TRUE(at1 != end) << "at 1 s row 2 is still empty: the pictures at 1 s and at the end should differ";
  EXPECT_TRUE(at2 == end) << "the display shows the same at 2.5 s and at the end: their pictures should be equal";
  EXPECT_EQ(file_bytes(dir + "run.svg").rfind("<svg ", 0), 0u);
}

TEST(Cli, PictureThatCannotBeOpenedIsRefusedBeforeTheRun) {
  for (auto [option, role] : {std::pair{"--plot", "plot"}, std::pair{"--screenshot", "screenshot"}}) {
    Result r = run(std::string(option) + " /nonexistent-dir/out.svg --seconds 100 " GATECOUNT_ELF);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(r.out, std::string("gatecount-sim: cannot open the ") + role +
                         " '/nonexistent-dir/out.svg': No such file or directory\n");
  }
}

TEST(Cli, PictureCutShortGivesStatus3) {
  const std::string path = ::testing::TempDir() + "cut-short-plot.svg";
  Result r =
      run_shell("ulimit -f 1; exec " + std::string(GATECOUNT_SIM) + " --quiet --plot " + path + " " GATECOUNT_ELF);
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("gatecount-sim: cannot write the plot '" + path + "': File too large"), std::string::npos)
      << r.out;
}

// The README shows docs/lcd.png and docs/run.svg: drawn again from the same run they must come
// out byte for byte the same, or the README shows a stale picture (run `make docs`).
TEST(Cli, MakeDocsReproducesTheCommittedPictures) {
  std::string src = GATECOUNT_README;
  src.erase(src.size() - std::string("README.md").size());
  const std::string out = ::testing::TempDir() + "docs-again";
  Result r = run_shell(src + "tools/make-docs " GATECOUNT_SIM " " GATECOUNT_ELF " " + out);
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* name : {"lcd.png", "run.svg"}) {
    const std::string committed = file_bytes(src + "docs/" + name), again = file_bytes(out + "/" + name);
    EXPECT_FALSE(committed.empty()) << "docs/" << name << " is missing";
    EXPECT_TRUE(committed == again) << "docs/" << name
                                    << " is not what make docs draws now; run make docs and commit it";
  }
}

// The first line names the input in plain words, whichever way it was given.
TEST(Cli, DescribesTheInputPlainly) {
  const struct {
    const char* args;
    const char* input;
  } cases[] = {{"--freq=0", "input constant low, "},
               {"--signal=square:0", "input constant low, "},
               {"--seconds=0.0010004 --signal=const:0", "constant low, 0.0010004 s of device time"},
               {"--signal=const:1", "input constant high, "},
               {"--signal=square:2k,phase=400", "input square 2000 Hz, duty 0.5, phase 40\u00B0, "}};
  for (const auto& c : cases) {
    const std::string seconds = std::string(c.args).find("--seconds") == std::string::npos ? " --seconds=0.001" : "";
    Result r = run(std::string(c.args) + seconds + " " GATECOUNT_ELF);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.substr(0, r.out.find('\n')).find(c.input), std::string::npos) << c.args << ":\n" << r.out;
  }
}

// A file name that is not UTF-8 (Latin-1 "é" here) reaches the JSON byte for byte, each stray
// byte as the surrogate escape that stands for it, not as another, valid name.
TEST(Cli, AFileNameThatIsNotUtf8IsEscapedInTheJson) {
  const std::string dir = fresh_dir("latin1-name");
  const std::string elf = dir + "/fw-\xE9.elf";
  ASSERT_EQ(run_shell("cp " GATECOUNT_ELF " '" + elf + "'").status, 0);
  Result r = run_command(std::string(GATECOUNT_SIM) + " --quiet --seconds 0.01 --json - '" + elf + "' 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("fw-\\udce9.elf\""), std::string::npos) << r.out.substr(0, 300);
}

// A coarse time step hides pulses shorter than a step, as a logic analyser at that rate would:
// the waveform's header says so, and the summary counts what was hidden.
struct Step {
  const char* timescale;
  const char* signal;
  const char* hidden;  // the note, or "" for none
};

TEST(Cli, AWaveformStepThatHidesPulsesSaysSo) {
  const Step steps[] = {
      {"10ns", "square:1k,glitch=5ns", "200 pulses shorter than the 10 ns step of the waveform not shown, the first on "
                                       "PA15_input at 0.000750 s"},
      {"1ns", "square:1k,glitch=5ns", ""},
      {"1ps", "square:1k,glitch=5ns", ""},
      {"10ns", "square:1k", ""},
  };
  const std::string vcd = ::testing::TempDir() + "hidden-pulses.vcd";
  for (const Step& s : steps) {
    Result r = run(std::string("--quiet --seconds 0.2 --signal ") + s.signal + " --vcd " + vcd + " --vcd-timescale " +
                   s.timescale + " " GATECOUNT_ELF);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string text = file_bytes(vcd);
    const std::string said = std::string("  waveform          ") + s.hidden + "\n";
    EXPECT_EQ(r.out.find(said) != std::string::npos, *s.hidden != '\0') << s.timescale << " " << s.signal << ":\n" << r.out;
    EXPECT_EQ(text.find("a pulse shorter than a step is not shown") != std::string::npos, std::string(s.timescale) != "1ps")
        << s.timescale;
  }
}

TEST(Cli, NoCrystalSaysWhatTheProcessorWaitsFor) {
  Result r = run("--no-crystal --quiet --seconds 1 " GATECOUNT_ELF);
  ASSERT_EQ(r.status, 1) << "a stuck processor is not a healthy run\n" << r.out;
  EXPECT_NE(r.out.find("waits on RCC.CR for HSERDY (no crystal is fitted)"), std::string::npos) << r.out;
}

TEST(Cli, SecondsTakeAUnit) {
  Result r = run("--quiet --seconds 500ms " GATECOUNT_ELF);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("device time       0.500000 s in"), std::string::npos) << r.out;
}

// Every output file, and the role its messages give it.
struct Output {
  const char* option;
  const char* role;
};

const Output kOutputs[] = {{"--vcd", "waveform"}, {"--trace", "access trace"}, {"--json", "timeline"}};

class OutputThatCannotBeOpened : public ::testing::TestWithParam<Output> {};

TEST_P(OutputThatCannotBeOpened, IsRefusedBeforeTheRun) {
  Result r = run(std::string(GetParam().option) + " /nonexistent-dir/out --seconds 100 " GATECOUNT_ELF);
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_EQ(r.out, std::string("gatecount-sim: cannot open the ") + GetParam().role +
                       " '/nonexistent-dir/out': No such file or directory\n")
      << "one line and no run";
}

INSTANTIATE_TEST_SUITE_P(Each, OutputThatCannotBeOpened, ::testing::ValuesIn(kOutputs),
                         [](const auto& i) { return std::string(i.param.option + 2); });

// A file that takes only part of what is written: a full device, or the process's file size
// limit (ulimit -f counts 512-byte blocks in sh).
struct LostOutput {
  Output out;
  const char* where;  // "full" or "limit"
};

void PrintTo(const LostOutput& c, std::ostream* os) { *os << c.out.option << " " << c.where; }

class OutputCutShort : public ::testing::TestWithParam<LostOutput> {};

TEST_P(OutputCutShort, IsReportedWithTheFileAndTheReasonAndStatus3) {
  const LostOutput& c = GetParam();
  const bool full = std::string(c.where) == "full";
  const std::string path = full ? "/dev/full" : ::testing::TempDir() + "cut-short-" + (c.out.option + 2);
  std::string args = std::string(c.out.option) + " " + path + " --quiet --seconds 2.5 " GATECOUNT_ELF;
  Result r = full ? run(args) : run_shell("ulimit -f 1; exec " + std::string(GATECOUNT_SIM) + " " + args);
  EXPECT_EQ(r.status, 3) << r.out;
  const std::string says = std::string("gatecount-sim: cannot write the ") + c.out.role + " '" + path +
                           "': " + (full ? "No space left on device" : "File too large") + "\n";
  EXPECT_NE(r.out.find(says), std::string::npos) << "expected " << says << "in\n" << r.out;
  EXPECT_NE(r.out.find("Summary"), std::string::npos) << "the run itself still reports\n" << r.out;
}

std::vector<LostOutput> lost_outputs() {
  std::vector<LostOutput> v;
  for (const Output& o : kOutputs)
    for (const char* w : {"full", "limit"}) v.push_back({o, w});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Each, OutputCutShort, ::testing::ValuesIn(lost_outputs()),
                         [](const auto& i) { return std::string(i.param.out.option + 2) + "_" + i.param.where; });

// Starts the program with `args` and the file actions `fa` (which it destroys); the process id,
// or -1 when it could not be started.
pid_t spawn_sim(const std::vector<std::string>& args, posix_spawn_file_actions_t* fa) {
  std::vector<std::string> argv_s{GATECOUNT_SIM};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, GATECOUNT_SIM, fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(fa);
  return rc == 0 ? pid : -1;
}

// Starts the program, waits until it has shown its first screen (so the run is under way), sends
// `sig` and collects the rest of its output and its exit status.
Result run_interrupted(const std::vector<std::string>& args, int sig) {
  Result r{-1, {}};
  int out[2];
  if (pipe(out) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const pid_t pid = spawn_sim(args, &fa);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return r;
  }
  bool sent = false;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) {
    r.out.append(buf, static_cast<std::size_t>(n));
    if (!sent && r.out.find("┌") != std::string::npos) {
      kill(pid, sig);
      sent = true;
    }
  }
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

struct Interruption {
  const char* name;
  int sig;
  int status;
};

class Interrupted : public ::testing::TestWithParam<Interruption> {};

TEST_P(Interrupted, RunEndsWithItsSummaryAndCompleteFiles) {
  const std::string base = ::testing::TempDir() + "interrupted-" + GetParam().name;
  Result r = run_interrupted({"--seconds", "1000", "--vcd", base + ".vcd", "--json", base + ".json", "--trace",
                              base + ".trace", GATECOUNT_ELF},
                             GetParam().sig);
  ASSERT_EQ(r.status, GetParam().status) << r.out;
  EXPECT_NE(r.out.find("Summary"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string("interrupted       by ") + GetParam().name), std::string::npos) << r.out;

  const std::string json = file_bytes(base + ".json");
  EXPECT_NE(json.find(std::string("\"interrupted\": \"") + GetParam().name + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"exit_status\": " + std::to_string(GetParam().status)), std::string::npos) << json;
  ASSERT_GE(json.size(), 2u);
  EXPECT_EQ(json.substr(json.size() - 2), "}\n") << "the timeline is complete";

  // The waveform ends with the closing time stamp, at the time the run stopped.
  const std::string vcd = file_bytes(base + ".vcd");
  const std::size_t last = vcd.rfind("\n#", vcd.size() - 2);
  ASSERT_NE(last, std::string::npos) << vcd.substr(vcd.size() > 200 ? vcd.size() - 200 : 0);
  const std::string stamp = vcd.substr(last + 2, vcd.size() - last - 3);
  EXPECT_EQ(vcd.back(), '\n');
  // The first screen's time as printed above it ("t = 0.032234 s").
  const std::size_t shown = r.out.find("t = ");
  ASSERT_NE(shown, std::string::npos) << r.out;
  const double first_screen = std::stod(r.out.substr(shown + 4));
  EXPECT_GE(std::stoull(stamp), static_cast<unsigned long long>(first_screen * 1e12))
      << "closed after the first screen, not at 0";
  EXPECT_LT(std::stoull(stamp), 1000'000'000'000'000ull) << "closed when the signal came, not at the end";

  const std::string trace = file_bytes(base + ".trace");
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), '\n') << "the trace ends with a whole line";
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(Interruption{"SIGINT", SIGINT, 130}, Interruption{"SIGTERM", SIGTERM, 143},
                                           Interruption{"SIGHUP", SIGHUP, 129}),
                         [](const auto& i) { return std::string(i.param.name); });

// How a run that was sent signals ended.
struct Signalled {
  int status = -1;       // the exit status, or -1
  int killed_by = 0;     // the signal that ended the process, or 0
  bool answered = true;  // false: still running long after the signals, and killed by the test
  std::string out;
};

// Starts the program with its output in a pipe; once the output shows `cue`, sends `sigs` one
// after the other and collects the rest. With `stall`, the pipe is first filled up, so that the
// program stops at its next line of output, whether it is still running or printing its summary,
// until the signals after the first have come (a shutdown that takes its time); signals are then
// a moment apart, so that two of a kind are two. A program that has not ended kAnswerBound seconds
// after them is killed, so that a signal left unanswered fails the test instead of hanging it.
Signalled run_signalled(const std::vector<std::string>& args, const std::string& cue, const std::vector<int>& sigs,
                        bool stall = false) {
  constexpr int kAnswerBound = 30;
  Signalled r;
  int out[2];
  if (pipe(out) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  const pid_t pid = spawn_sim(args, &fa);
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  bool sent = false;
  char buf[4096];
  while (true) {
    pollfd p{out[0], POLLIN, 0};
    if (sent && poll(&p, 1, kAnswerBound * 1000) == 0) {
      r.answered = false;
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
    if (!sent && r.out.find(cue) != std::string::npos) {
      if (stall) {
        // Through a description of its own: O_NONBLOCK on the program's would reach its writes too.
        const int fill = open(("/proc/self/fd/" + std::to_string(out[1])).c_str(), O_WRONLY | O_NONBLOCK);
        const std::string filler(4096, '.');
        for (std::size_t size = filler.size(); fill >= 0 && size > 0; size /= 2)
          while (write(fill, filler.data(), size) > 0) {
          }
        if (fill >= 0) close(fill);
      }
      for (int sig : sigs) {
        kill(pid, sig);
        if (stall) usleep(200'000);
      }
      close(out[1]);
      sent = true;
    }
  }
  if (!sent) close(out[1]);
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.killed_by = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  return r;
}

// What in a folder is not one of the run's files: temporaries (".NAME.XXXXXX") left behind.
std::string left_behind(const std::string& dir) { return run_shell("ls -A " + dir + " | grep '^\\.' || true").out; }

// Whether an output is complete: the text a finished file ends with, and a whole last line.
bool whole(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// An input for which one question of the timer walks every edge of a gate (hundreds of millions of
// jittered edges): the signal comes while the walk is under way (the run warns about the input
// just before it), and the run ends there as it would between two slices.
struct SlowInput {
  const char* name;
  const char* signal;
};

void PrintTo(const SlowInput& c, std::ostream* os) { *os << c.name; }

class SignalDuringALongQuestion : public ::testing::TestWithParam<SlowInput> {};

TEST_P(SignalDuringALongQuestion, IsAnsweredWithTheSummaryAndCompleteFiles) {
  const std::string dir = fresh_dir(std::string("slow-input-") + GetParam().name);
  Signalled r = run_signalled({"--signal", GetParam().signal, "--seconds", "5", "--vcd", dir + "/run.vcd", "--json",
                               dir + "/run.json", "--trace", dir + "/run.trace", GATECOUNT_ELF},
                              "TIM2: ETR input", {SIGINT});
  ASSERT_TRUE(r.answered) << "SIGINT not answered within 30 s\n" << r.out.substr(0, 2000);
  ASSERT_EQ(r.status, 130) << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find("interrupted       by SIGINT"), std::string::npos) << r.out.substr(0, 2000);
  const std::string json = file_bytes(dir + "/run.json");
  EXPECT_NE(json.find("\"interrupted\": \"SIGINT\""), std::string::npos) << json.substr(0, 500);
  EXPECT_NE(json.find("\"exit_status\": 130"), std::string::npos) << json.substr(0, 500);
  EXPECT_TRUE(whole(json, "}\n")) << "the timeline is cut short";
  const std::string vcd = file_bytes(dir + "/run.vcd");
  EXPECT_NE(vcd.find("$enddefinitions"), std::string::npos);
  EXPECT_TRUE(whole(vcd, "\n")) << "the waveform is cut short";
  EXPECT_TRUE(whole(file_bytes(dir + "/run.trace"), "\n")) << "the trace is cut short";
  EXPECT_EQ(left_behind(dir), "");
}

INSTANTIATE_TEST_SUITE_P(
    FastInputs, SignalDuringALongQuestion,
    ::testing::Values(SlowInput{"Jittered100MHz", "square:100M,jitter=1ps,seed=1"},
                      SlowInput{"GlitchedAndJittered20MHz", "square:20M,glitch=1ns@270,jitter=10ps,seed=3"}),
    [](const auto& i) { return std::string(i.param.name); });

// A second signal while the first is being answered (here, while the program waits to print)
// ends the process at once, killed by it; the files not yet in place go with it, so each output is
// either the old file or a complete new one, and no temporary is left.
struct TwoSignals {
  const char* name;
  int first, second;
};

void PrintTo(const TwoSignals& c, std::ostream* os) { *os << c.name; }

class SecondSignal : public ::testing::TestWithParam<TwoSignals> {};

TEST_P(SecondSignal, LeavesOldOrCompleteFilesAndNoTemporaries) {
  const TwoSignals& c = GetParam();
  const std::string dir = fresh_dir(std::string("second-signal-") + c.name);
  const std::vector<std::pair<std::string, std::string>> outputs{
      {"run.vcd", "\n"}, {"run.json", "}\n"}, {"run.trace", "\n"}, {"end.png", "IEND\xae\x42\x60\x82"}};
  for (const auto& [name, ending] : outputs) std::ofstream(dir + "/" + name) << "old\n";
  Signalled r = run_signalled({"--seconds", "1000", "--vcd", dir + "/run.vcd", "--json", dir + "/run.json", "--trace",
                               dir + "/run.trace", "--screenshot", dir + "/end.png", GATECOUNT_ELF},
                              "┌", {c.first, c.second}, true);
  ASSERT_TRUE(r.answered) << "the signals were not answered within 30 s";
  EXPECT_TRUE(r.killed_by == c.second || r.status == 128 + c.first)
      << "status " << r.status << ", killed by " << r.killed_by << "\n" << r.out.substr(0, 2000);
  EXPECT_EQ(left_behind(dir), "") << "temporaries left behind";
  for (const auto& [name, ending] : outputs) {
    const std::string text = file_bytes(dir + "/" + name);
    EXPECT_TRUE(text == "old\n" || whole(text, ending)) << name << " is neither the old file nor a complete one";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondSignal,
                         ::testing::Values(TwoSignals{"SigintTwice", SIGINT, SIGINT},
                                           TwoSignals{"SigtermTwice", SIGTERM, SIGTERM},
                                           TwoSignals{"SigintThenSigterm", SIGINT, SIGTERM},
                                           TwoSignals{"SighupThenSigint", SIGHUP, SIGINT}),
                         [](const auto& i) { return std::string(i.param.name); });

// Outputs that name a file that must not be written: the program refuses them in one line with
// status 2, before it opens anything, and every file stays as it was.
struct Clash {
  const char* name;
  const char* setup;  // shell commands run in the folder first (fw.elf and keep.txt are there)
  const char* args;   // in the folder; --trace keep.txt follows
  const char* says;
};

void PrintTo(const Clash& c, std::ostream* os) { *os << c.name; }

class OutputClash : public ::testing::TestWithParam<Clash> {};

TEST_P(OutputClash, IsRefusedBeforeAnythingIsOpened) {
  const Clash& c = GetParam();
  const std::string dir = fresh_dir(std::string("clash-") + c.name);
  const std::string elf = file_bytes(GATECOUNT_ELF);
  ASSERT_EQ(run_shell("cd " + dir + " && cp " GATECOUNT_ELF " fw.elf && echo old > keep.txt && " + c.setup).status, 0);
  const std::string before = run_shell("ls -A " + dir).out;
  Result r = run_shell("cd " + dir + " && exec " GATECOUNT_SIM " --quiet --seconds 2 " + c.args + " --trace keep.txt fw.elf");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  EXPECT_TRUE(file_bytes(dir + "/fw.elf") == elf) << "the firmware was written over";
  EXPECT_TRUE(file_bytes(dir + "/keep.txt") == "old\n") << "the trace was written over";
  EXPECT_EQ(run_shell("ls -A " + dir).out, before) << "files made or removed";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputClash,
    ::testing::Values(
        Clash{"SymlinkToTheFirmware", "ln -s fw.elf link.vcd", "--vcd link.vcd", "'link.vcd' is the firmware"},
        Clash{"HardLinkToTheFirmware", "ln fw.elf hard.vcd", "--vcd hard.vcd", "'hard.vcd' is the firmware"},
        Clash{"TheFirmwareItself", "true", "--json fw.elf", "'fw.elf' is the firmware"},
        Clash{"TwoOutputsOnOnePath", "true", "--json keep.txt", "--json: 'keep.txt' is the file of --trace 'keep.txt'"},
        Clash{"TwoSpellingsOfOnePath", "true", "--vcd ./keep.txt", "--trace: 'keep.txt' is the file of --vcd './keep.txt'"},
        Clash{"StandardOutput", "true", "--json /dev/stdout", "'/dev/stdout' is standard output"},
        Clash{"ADirectory", "mkdir d", "--vcd d", "'d' is a directory"},
        Clash{"TwoScreenshotsAtOneTime", "true", "--screenshot s.png --screenshot-at 1s --screenshot-at 1000ms",
              "'s-1s.png' is the file of --screenshot-at 1 s"}),
    [](const auto& i) { return std::string(i.param.name); });

// A run refused for an output it cannot open, or cut off by a second signal, leaves the old files
// as they were; a run that ends puts complete new ones in their place, with the old permissions.
TEST(Cli, OldOutputsStayWholeUntilTheRunHasWrittenNewOnes) {
  const std::string dir = fresh_dir("old-outputs");
  ASSERT_EQ(run_shell("cd " + dir + " && echo old > keep.vcd && chmod 640 keep.vcd").status, 0);
  Result refused = run_shell("cd " + dir + " && exec " GATECOUNT_SIM " --vcd keep.vcd --json nodir/x.json " GATECOUNT_ELF);
  EXPECT_EQ(refused.status, 3) << refused.out;
  EXPECT_TRUE(file_bytes(dir + "/keep.vcd") == "old\n") << "the waveform was touched by a refused run";
  Result killed = run_shell("cd " + dir + " && " GATECOUNT_SIM " --quiet --vcd keep.vcd --seconds 100000 " GATECOUNT_ELF
                            " & sleep 0.5; kill -KILL $!; wait; ls -A");
  EXPECT_TRUE(file_bytes(dir + "/keep.vcd") == "old\n") << "a killed run replaced the waveform";
  Result done = run_shell("cd " + dir + " && " GATECOUNT_SIM " --quiet --vcd keep.vcd --seconds 0.1 " GATECOUNT_ELF
                          " >/dev/null && rm -f .keep.vcd.* && ls -A && stat -c %a keep.vcd");
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_EQ(done.out, "keep.vcd\n640\n") << "the new waveform in place, nothing else left";
  EXPECT_NE(file_bytes(dir + "/keep.vcd").find("$enddefinitions"), std::string::npos);
}

// Standard output that cannot take the text: the summary is lost, and the status says so; a
// reader that goes away (`| head -1`) ends the printing, not the run or its files.
struct StdoutCase {
  const char* name;
  const char* redirect;  // of the program's standard output; standard error goes to the test
  int status;
  const char* says;  // on standard error ("" for nothing)
  bool files = true;  // the files are checked (not under a file-size limit that cuts them too)
};

void PrintTo(const StdoutCase& c, std::ostream* os) { *os << c.name; }

class StandardOutput : public ::testing::TestWithParam<StdoutCase> {};

TEST_P(StandardOutput, IsCheckedAndTheFilesAreComplete) {
  const StdoutCase& c = GetParam();
  const std::string dir = fresh_dir(std::string("stdout-") + c.name);
  Result r = run_shell("cd " + dir + " && { " GATECOUNT_SIM " --seconds 3 --json run.json --vcd run.vcd " GATECOUNT_ELF
                       " " + c.redirect + "; echo \"status $?\" >&2; } 2>&1 >/dev/null");
  EXPECT_NE(r.out.find("status " + std::to_string(c.status) + "\n"), std::string::npos) << r.out;
  if (*c.says != '\0') EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  if (*c.says == '\0') EXPECT_EQ(r.out.rfind("status", 0), 0u) << "nothing but the status: " << r.out;
  if (!c.files) return;
  const std::string json = file_bytes(dir + "/run.json"), vcd = file_bytes(dir + "/run.vcd");
  EXPECT_EQ(json.rfind("{\n  \"summary\": {", 0), 0u) << json.substr(0, 200);
  EXPECT_EQ(json.substr(json.size() > 2 ? json.size() - 2 : 0), "}\n") << "the timeline is complete";
  EXPECT_NE(json.find("\"exit_status\": " + std::to_string(c.status)), std::string::npos);
  EXPECT_NE(vcd.find("\n#3000000000000\n"), std::string::npos) << "the waveform reaches the end of the run";
}

INSTANTIATE_TEST_SUITE_P(
    Redirections, StandardOutput,
    ::testing::Values(StdoutCase{"Full", "> /dev/full", 3, "gatecount-sim: cannot write standard output: No space left on device"},
                      StdoutCase{"OverTheFileSizeLimit", "> out.txt; (ulimit -f 1; exec " GATECOUNT_SIM
                                 " --seconds 3 --json run.json --vcd run.vcd " GATECOUNT_ELF " > out.txt)",
                                 3, "cannot write standard output: File too large", false},
                      StdoutCase{"ReaderGoesAway", "| head -c 10", 0, ""},
                      StdoutCase{"Closed", ">&-", 0, ""}),
    [](const auto& i) { return std::string(i.param.name); });

// A FIFO that nobody reads would block the run in open() for ever: it is refused at once.
TEST(Cli, AFifoWithoutAReaderIsRefusedAtOnce) {
  const std::string dir = fresh_dir("fifo");
  Result r = run_shell("cd " + dir + " && mkfifo f && exec " GATECOUNT_SIM " --quiet --vcd f " GATECOUNT_ELF);
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_EQ(r.out, "gatecount-sim: cannot open the waveform 'f': No such device or address\n");
}

// With the timeline on standard output, nothing else goes there.
TEST(Cli, JsonToStandardOutputIsAllThatGoesThere) {
  Result r = run_command(std::string(GATECOUNT_SIM) + " --seconds 2.5 --json - " GATECOUNT_ELF " 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("{\n  \"summary\": {", 0), 0u) << r.out.substr(0, 300);
  EXPECT_EQ(r.out.substr(r.out.size() > 2 ? r.out.size() - 2 : 0), "}\n") << r.out.substr(0, 300);
  Result human = run_command(std::string(GATECOUNT_SIM) + " --seconds 2.5 --json - " GATECOUNT_ELF " 2>&1 >/dev/null");
  EXPECT_NE(human.out.find("Summary"), std::string::npos) << "the screens and the summary go to standard error";
}

// Each picture is drawn and written when its time comes: no file is held open for it, so
// hundreds of them take neither file descriptors nor memory.
TEST(Cli, ManyScreenshotsNeedNoOpenFileEach) {
  const std::string dir = fresh_dir("many-shots");
  std::string at;
  for (int ms = 1; ms <= 600; ++ms) at += " --screenshot-at " + std::to_string(ms) + "ms";
  Result r = run_shell("ulimit -n 32; cd " + dir + " && exec " GATECOUNT_SIM " --quiet --seconds 1 --screenshot s.svg" +
                       at + " " GATECOUNT_ELF);
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 500);
  EXPECT_EQ(run_shell("ls " + dir + " | grep -c '^s-.*s.svg$'").out, "600\n");
  EXPECT_EQ(file_bytes(dir + "/s-0.6s.svg").rfind("<svg", 0), 0u);
}

// Runs the program with its output discarded and returns its peak resident memory in KiB.
long peak_rss_kib(const std::vector<std::string>& args, int* status) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = spawn_sim(args, &fa);
  if (pid < 0) return -1;
  int st = 0;
  struct rusage ru {};
  wait4(pid, &st, 0, &ru);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return ru.ru_maxrss;
}

std::string misbehaving(const std::string& name) { return std::string(GCSIM_TEST_PROGRAMS) + "/" + name + ".elf"; }

struct LongRun {
  const char* name;
  const char* program;
  std::vector<std::string> options;
  const char* short_run;  // device time of the two runs compared
  const char* long_run;
};

void PrintTo(const LongRun& r, std::ostream* os) { *os << r.name; }

class MemoryOfALongRun : public ::testing::TestWithParam<LongRun> {};

// Before the records were bounded these grew by hundreds of megabytes per device-second (every
// edge and every violation kept); the runs are short because such images run slowly, but the
// longer one makes several times as many edges or violations as the shorter.
TEST_P(MemoryOfALongRun, StaysFlatWhateverTheImageDoes) {
  const LongRun& r = GetParam();
  auto args = [&](const char* seconds) {
    std::vector<std::string> a = r.options;
    a.insert(a.end(), {"--quiet", "--seconds", seconds, misbehaving(r.program)});
    return a;
  };
  int status_short = -1, status_long = -1;
  const long kib_short = peak_rss_kib(args(r.short_run), &status_short);
  const long kib_long = peak_rss_kib(args(r.long_run), &status_long);
  ASSERT_GT(kib_short, 0);
  EXPECT_EQ(status_short, status_long);
  std::printf("peak memory of %s: %ld KiB in %s, %ld KiB in %s of device time\n", r.name, kib_short, r.short_run,
              kib_long, r.long_run);
  EXPECT_LT(kib_long - kib_short, 16 * 1024)
      << r.short_run << ": " << kib_short << " KiB, " << r.long_run << ": " << kib_long << " KiB";
}

INSTANTIATE_TEST_SUITE_P(
    Images, MemoryOfALongRun,
    ::testing::Values(LongRun{"ToggledGatePin", "toggle_pb1", {}, "100ms", "400ms"},
                      LongRun{"ToggledGatePinIntoAWaveform", "toggle_pb1", {"--vcd", "/dev/null"}, "100ms", "400ms"},
                      LongRun{"LcdTimingBrokenOnEveryTransfer", "toggle_lcd_e", {}, "20ms", "80ms"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Cli, AnInterruptStormEndsTheRunWithStatus1AndSaysWhy) {
  std::string json = ::testing::TempDir() + "storm.json";
  Result r = run("--quiet --seconds 200ms --json " + json + " " + misbehaving("tim3_storm"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("TIM3_IRQHandler (IRQ 29) re-entered 1000 times with no thread-mode instruction between: "
                       "TIM3_SR.CC4IF stays set"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("stuck             thread mode starved: TIM3_IRQHandler re-entered "), std::string::npos)
      << r.out;
  const std::string text = file_bytes(json);
  EXPECT_NE(text.find("\"stuck\": \"thread mode starved: TIM3_IRQHandler"), std::string::npos) << text;
  EXPECT_NE(text.find("\"exit_status\": 1"), std::string::npos) << text;
}

// A storm or a lock-up is a state the processor does not leave: once it is named the run ends
// (status 1), the summary saying when and why, unless --keep-going asks for the whole run.
TEST(Cli, AStormEndsTheRunOnceNamedUnlessKeepGoing) {
  const struct {
    const char* args;
    bool early;
  } cases[] = {{"--seconds 1000", true}, {"--keep-going --seconds 0.2", false}};
  for (const auto& c : cases) {
    Result r = run(std::string("--quiet ") + c.args + " " + misbehaving("tim3_storm"));
    EXPECT_EQ(r.status, 1) << c.args << ":\n" << r.out;
    EXPECT_EQ(r.out.find("  ended early       at 0.05") != std::string::npos, c.early) << c.args << ":\n" << r.out;
    EXPECT_EQ(r.out.find("an interrupt storm starves thread mode") != std::string::npos, c.early) << r.out;
    EXPECT_NE(r.out.find(c.early ? "device time       0.05" : "device time       0.200000 s"), std::string::npos)
        << c.args << ":\n" << r.out;
  }
}

// A long run on a terminal says how far it is; piped, or with --quiet, it does not.
TEST(Cli, ALongRunOnATerminalShowsItsProgress) {
  const struct {
    bool terminal;
    const char* args;
    bool shown;
  } cases[] = {{true, "", true}, {true, "--quiet", false}, {false, "", false}};
  for (const auto& c : cases) {
    const std::string sim = std::string(GATECOUNT_SIM) + " --no-fast-forward --seconds 5 " + c.args + " " GATECOUNT_ELF;
    // script(1) gives the program a terminal; its standard output is thrown away, what the
    // terminal shows of standard error comes back.
    Result r = run_command(c.terminal ? "script -qec '" + sim + " >/dev/null' /dev/null" : sim + " 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
    const bool shown = r.out.find("\rdevice time ") != std::string::npos && r.out.find(" s left") != std::string::npos;
    EXPECT_EQ(shown, c.shown) << (c.terminal ? "on a terminal " : "piped ") << c.args << ": "
                              << r.out.substr(0, 300);
  }
}

TEST(Cli, TimingViolationsGiveStatus4OnlyWithStrict) {
  EXPECT_EQ(run("--quiet --seconds 5ms " + misbehaving("toggle_lcd_e")).status, 0) << "violations alone: healthy";
  Result r = run("--quiet --strict --seconds 5ms " + misbehaving("toggle_lcd_e"));
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_EQ(run("--quiet --strict --seconds 1 " GATECOUNT_ELF).status, 0) << "the real image breaks no rule";
}

TEST(Cli, PrintsTheFirstReportsOfAKindThenCountsTheRest) {
  Result r = run("--seconds 20ms " + misbehaving("toggle_lcd_e"));
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  std::size_t lines = static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
  EXPECT_LT(lines, 1000u) << "hundreds of thousands of violations, printed as a bounded list";
  EXPECT_NE(r.out.find("E high for 62.5 ns, needs 450 ns (PWEH)"), std::string::npos) << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find("HD44780: more reports like the 100 above (e-pulse) are counted, not shown"), std::string::npos)
      << r.out.substr(0, 2000);
  const std::size_t summary = r.out.find("Summary");
  ASSERT_NE(summary, std::string::npos);
  const std::string tail = r.out.substr(summary);
  EXPECT_NE(tail.find(" more of this kind, the last at 0.0200"), std::string::npos) << tail;
}

}  // namespace
