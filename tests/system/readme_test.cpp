// The README shows what the board prints: the make run example, and every `$ build/sim/...`
// example with the lines it quotes. Only wall times may differ. A failure names the README's
// section and shows the first line that differs as text, the README's and the board's.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/test_text.hpp"

namespace gcsim::test {
namespace {

std::string readme() {
  std::ifstream in(GATECOUNT_SOURCE_DIR "/README.md");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The title of the README section that holds `at`: "Quick start".
std::string section_of(const std::string& text, std::size_t at) {
  const std::size_t h = text.rfind("\n## ", at);
  if (h == std::string::npos) return "(before the first section)";
  return text.substr(h + 4, text.find('\n', h + 1) - h - 4);
}

struct Ran {
  int status;
  std::string out;
};

// Runs a README command line from the source folder, with `build/` meaning this build's folder.
Ran run_readme_command(const std::string& line) {
  const std::string command = std::regex_replace(line, std::regex("(^| )build/"), "$1" GATECOUNT_BUILD_DIR "/");
  Ran r{-1, {}};
  FILE* p = ::popen(("cd '" GATECOUNT_SOURCE_DIR "' && " + command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // Paths as the README writes them.
  for (std::size_t at; (at = r.out.find(GATECOUNT_BUILD_DIR "/")) != std::string::npos;)
    r.out.replace(at, std::string(GATECOUNT_BUILD_DIR "/").size(), "build/");
  return r;
}

// Wall times differ from run to run: "in 0.164 s of wall time (36x real time)" and a scenario's
// "of device time in 0.20 s" read as "in W s".
std::string without_wall_time(const std::string& text) {
  static const std::regex wall("in [0-9.]+ s of wall time \\([0-9.]+x real time\\)|(of device time) in [0-9.]+ s");
  return std::regex_replace(text, wall, "$1 in W s");
}

TEST(Readme, ShowsWhatMakeRunPrints) {
  const std::string text = readme();
  const std::size_t intro = text.find("What `make run` shows");
  ASSERT_NE(intro, std::string::npos) << "no make run example in README.md";
  const std::size_t open = text.find("```\n", intro), close = text.find("```", open + 4);
  ASSERT_NE(close, std::string::npos);
  const std::string shown = text.substr(open + 4, close - open - 4);
  // What make run runs, with its defaults.
  const Ran r = run_readme_command("build/sim/gatecount-sim --freq=1000 --seconds=6 build/firmware/gatecount.elf");
  ASSERT_EQ(r.status, 0) << bounded(r.out);
  EXPECT_TRUE(same_text(without_wall_time(r.out), without_wall_time(shown)))
      << "README.md, section \"" << section_of(text, intro)
      << "\": the make run example is not what make run prints now (got: the board, want: the README); paste the "
         "board's output there";
}

// Each `$ build/sim/gatecount-sim ...` line of a README example, and the lines it quotes up to
// the next command or the end of the block: each quoted line is a line the command prints.
TEST(Readme, EveryExampleRunPrintsTheLinesItQuotes) {
  const std::string text = readme();
  std::size_t examples = 0;
  for (std::size_t at = text.find("\n$ build/sim/"); at != std::string::npos; at = text.find("\n$ build/sim/", at + 1)) {
    const std::size_t end = text.find("\n```", at);
    std::istringstream block(text.substr(at + 1, end - at - 1));
    std::string command;
    std::getline(block, command);
    command.erase(0, 2);
    std::vector<std::string> quoted;
    for (std::string line; std::getline(block, line) && line.rfind("$ ", 0) != 0;) quoted.push_back(line);
    ++examples;
    const Ran r = run_readme_command(command);
    const std::string printed = "\n" + without_wall_time(r.out);
    for (const std::string& line : quoted) {
      if (printed.find("\n" + without_wall_time(line) + "\n") != std::string::npos) continue;
      // The printed line that begins as the quoted one does, to show beside it.
      std::string nearest = "(none like it)";
      for (std::size_t keep = line.size(); keep > 4 && nearest == "(none like it)"; keep = keep * 3 / 4) {
        const std::size_t p = printed.find("\n" + line.substr(0, keep));
        if (p != std::string::npos) nearest = printed.substr(p + 1, printed.find('\n', p + 1) - p - 1);
      }
      ADD_FAILURE() << "README.md, section \"" << section_of(text, at) << "\": `" << command
                    << "` no longer prints a line the README quotes\n  README: " << bounded(line)
                    << "\n  board:  " << bounded(nearest);
    }
  }
  EXPECT_GE(examples, 3u) << "the README's examples were not found";
}

}  // namespace
}  // namespace gcsim::test
