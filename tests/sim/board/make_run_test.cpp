// `make run` as a user types it: the variables reach the board as the words typed, never re-read
// by a shell. Each case asks make for its dry-run command (make -n), runs that line with a stand-in
// for the board that prints its arguments, and compares them with the words expected.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs `argv` with only PATH in its environment (no MAKEFLAGS or FREQ from the make that runs the
// tests); returns standard output, standard error appended.
std::string run(const std::vector<std::string>& argv) {
  int fd[2];
  if (pipe(fd) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], 1);
    dup2(fd[1], 2);
    close(fd[0]);
    close(fd[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char path[] = "PATH=/usr/local/bin:/usr/bin:/bin";
    char* env[] = {path, nullptr};
    execve(args[0], args.data(), env);
    _exit(127);
  }
  close(fd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return out;
}

std::string show(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += "[" + w + "]";
  return s;
}

struct MakeRun {
  const char* name;
  std::vector<std::string> vars;   // as typed after `make run`
  std::vector<std::string> board;  // the board's arguments before the image
};

void PrintTo(const MakeRun& c, std::ostream* os) { *os << c.name; }

class MakeRunPasses : public ::testing::TestWithParam<MakeRun> {};

TEST_P(MakeRunPasses, TheVariablesToTheBoardWordForWord) {
  // One directory per case and process: ctest runs the cases side by side.
  const std::string dir =
      ::testing::TempDir() + "make_run_" + GetParam().name + "_" + std::to_string(static_cast<long>(getpid()));
  const std::string echo = dir + "/board";
  const std::string build = dir + "/build";
  ASSERT_EQ(run({"/bin/mkdir", "-p", dir}), "");
  std::ofstream(echo) << "#!/bin/sh\nfor a; do printf '[%s]' \"$a\"; done\n";
  ASSERT_EQ(run({"/bin/chmod", "+x", echo}), "");

  std::vector<std::string> argv = {"/usr/bin/make",  "-n",         "-s", "-C", GATECOUNT_SOURCE_DIR, "run",
                                   "BUILD=" + build, "SIM=" + echo};
  argv.insert(argv.end(), GetParam().vars.begin(), GetParam().vars.end());
  const std::string plan = run(argv);
  std::string line;
  for (std::istringstream in(plan); std::getline(in, line);)
    if (line.rfind(echo + " ", 0) == 0) break;
  ASSERT_EQ(line.rfind(echo + " ", 0), 0u) << "no board command in make -n run:\n" << plan;

  std::vector<std::string> expect = GetParam().board;
  expect.push_back(build + "/firmware/gatecount.elf");
  EXPECT_EQ(run({"/bin/sh", "-c", line}), show(expect)) << "make -n run said: " << line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MakeRunPasses,
    ::testing::Values(MakeRun{"Defaults", {}, {"--freq=1000", "--seconds=6"}},
                      MakeRun{"FrequencyAndSeconds", {"FREQ=12.5k", "SECONDS=2.5"}, {"--freq=12.5k", "--seconds=2.5"}},
                      MakeRun{"SignalWithAQuote", {"SIGNAL=it's"}, {"--signal=it's", "--seconds=6"}},
                      MakeRun{"SignalWithShellCharacters",
                              {"SIGNAL=0s=square:1k,duty=0.25;3s=const:$HOME `x` \"y\""},
                              {"--signal=0s=square:1k,duty=0.25;3s=const:$HOME `x` \"y\"", "--seconds=6"}},
                      MakeRun{"SimargsSplitAtSpaces",
                              {"SIMARGS=--vcd g'.vcd  --quiet", "SECONDS=1"},
                              {"--freq=1000", "--seconds=1", "--vcd", "g'.vcd", "--quiet"}}),
    [](const ::testing::TestParamInfo<MakeRun>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// make help is the comment at the top of the Makefile: every job a user runs is in it, and the
// variables make run passes to the board.
TEST(MakeHelp, ListsEveryJobAndTheVariables) {
  const std::string help = run({"/usr/bin/make", "-s", "-C", GATECOUNT_SOURCE_DIR, "help"});
  std::ifstream in(std::string(GATECOUNT_SOURCE_DIR) + "/Makefile");
  std::vector<std::string> jobs;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".PHONY:", 0) != 0) continue;
    std::istringstream words(line.substr(7));
    for (std::string w; words >> w;) jobs.push_back(w);
  }
  ASSERT_FALSE(jobs.empty()) << "no .PHONY line in the Makefile";
  // Steps the jobs share, not run on their own.
  const std::vector<std::string> steps = {"all", "deps", "crystal", "configure", "build", "image"};
  for (const std::string& job : jobs) {
    if (std::find(steps.begin(), steps.end(), job) != steps.end()) continue;
    EXPECT_NE(help.find("make " + job + " "), std::string::npos)
        << "make " << job << " is not in make help (the Makefile's top comment):\n"
        << help;
  }
  for (const char* var : {"FREQ=", "SIGNAL=", "SECONDS=", "SIMARGS=", "JOBS=", "BUILD=", "VERBOSE="})
    EXPECT_NE(help.find(var), std::string::npos) << var << " is not in make help:\n" << help;
}

}  // namespace
