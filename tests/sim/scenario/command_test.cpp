// gatecount-sim --scenario as a CI job runs it: exit statuses, bad files refused before any run,
// reports in file order from parallel runs, and a JUnit report that an XML parser reads.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/sim/trace/xml_tree.hpp"

namespace {

// A status of -1 means no exit status was obtained: popen failed, or the shell ended without a
// normal exit. No expected status in these tests is negative, so such a run can't pass for a good
// one.
struct Result {
  int status = -1;
  std::string out, err;
};

// A file that can't be opened gives an empty string, the same as an empty file. The tests use this
// to check that a picture was not written. Binary mode keeps the PNG signature and the exact YAML
// bytes intact.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder of the test's own: ctest runs the tests of this file side by side.
std::string dir() {
  // The name comes from the running test alone, so a later run finds the same folder with its old
  // files still in it. A test whose result depends on a file being absent or new must remove it
  // first. Since mkdir -p accepts an existing folder, calling dir() repeatedly does no harm.
  const std::string d = ::testing::TempDir() + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
  std::system(("mkdir -p '" + d + "'").c_str());
  return d;
}

// Replaces a file left by an earlier case or run. The stream is a temporary, closed at the end of
// its statement, so the text is on disk before a following sim() starts.
std::string write(const std::string& name, const std::string& text) {
  const std::string path = dir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Runs gatecount-sim with `args` in the test's folder; stdout and stderr apart.
Result sim(const std::string& args) {
  // popen gives only stdout here, so stderr goes through a file in the same folder and is read
  // back afterwards.
  const std::string err = dir() + "stderr.txt";
  // The cd makes relative names, in `args` and inside the scenario files, resolve in the test's
  // folder. `args` goes to the shell unquoted: it is split into words there, and it may hold shell
  // operators, as the interrupted run needs.
  const std::string cmd = "cd '" + dir() + "' && " + GATECOUNT_SIM + " " + args + " 2>'" + err + "'";
  Result r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // Output is read to its end first, so the child can't block on a full pipe. pclose then waits
  // for the shell, and only after that is stderr.txt complete enough to read.
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = file_bytes(err);
  return r;
}

// Begins with a space so that it can be appended straight to a list of scenario files; the option
// also ends that list.
std::string image() { return std::string(" --image ") + GATECOUNT_ELF; }

// Its picture doubles as evidence that the scenario ran: a test that expects no run looks for
// passes.png. There is no signal: header, so the 1000 is what the default input measures.
const char* const kPasses =
    "name: passes\nseconds: 3\nsteps:\n  - expect-value: {value: 1000, by: 2.5s}\n"
    "  - screenshot: {file: passes.png, at: 3s}\n";
// Just the second of the three steps fails, because PB1 is low at 1.5 s. The JUnit test relies on
// this: 3 cases, 1 failure and a picture named fails-step2.png. Reordering or adding steps changes
// those.
const char* const kFails =
    "name: fails\nseconds: 3\nsteps:\n  - expect-value: {value: 1000, by: 2.5s}\n"
    "  - expect-pin: {pin: PB1, level: high, at: 1.5s}\n  - expect-no: [faults]\n";

}  // namespace

// The table fixes four statuses: 0 when all steps pass, 1 when a step fails, 2 when a scenario or
// the command line is refused, and 3 when a picture or report can't be written. One failing file
// is enough for 1, even beside a passing one. no-dir.yaml is a valid scenario, so it gets past the
// reading stage and gives 3, not 2.
TEST(ScenarioCommand, TheExitStatusSaysWhetherEveryStepOfEveryFilePassed) {
  write("passes.yaml", kPasses);
  write("fails.yaml", kFails);
  write("bad.yaml", "steps:\n  - expect-valu: {value: 1, at: 1s}\n");
  write("no-dir.yaml", "seconds: 1\nsteps:\n  - screenshot: {file: no/such/dir/x.png, at: 1s}\n");
  const struct {
    const char* args;
    int status;
  } cases[] = {
      {"--scenario passes.yaml", 0},
      {"--scenario fails.yaml", 1},
      {"--scenario passes.yaml fails.yaml", 1},
      {"--scenario bad.yaml", 2},
      {"--scenario missing.yaml", 2},
      {"--scenario", 2},
      {"--scenario passes.yaml --frobnicate", 2},
      {"--scenario passes.yaml -j 0", 2},
      {"--scenario no-dir.yaml", 3},
      {"--scenario passes.yaml --junit no/such/dir/r.xml", 3},
  };
  for (const auto& c : cases) {
    const Result r = sim(std::string(c.args) + image());
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
  }
}

TEST(ScenarioCommand, ABadFileIsOneLineAndNoFileRuns) {
  // `line` is the start of the message, after the program's name. Places are LINE:COLUMN, both
  // counted from 1: in "  - expect-lcd: {row: 1, txt: a" the brace is at column 17 and txt at
  // column 26, hence 2:26.
  const struct {
    const char* what;
    const char* text;  // nullptr: no such file
    const char* line;
  } cases[] = {
      {"malformed YAML", "steps: [\n", "bad.yaml:2:1: "},
      {"an unknown step", "steps:\n  - expect-lcdd: {row: 1, text: a, at: 1s}\n",
       "bad.yaml:2:5: step 1: unknown step 'expect-lcdd'"},
      {"an unknown key", "steps:\n  - expect-lcd: {row: 1, txt: a, at: 1s}\n", "bad.yaml:2:26: unknown key 'txt'"},
      {"an unknown pin", "steps:\n  - expect-pin: {pin: PZ9, level: low, at: 1s}\n",
       "bad.yaml:2:23: unknown pin 'PZ9'"},
      {"a bad time", "steps:\n  - expect-pin: {pin: PB1, level: low, at: 1.5 s}\n",
       "bad.yaml:2:44: at: time \"1.5 s\""},
      {"a bad signal", "signal: square:1k,duty=2\nsteps:\n  - expect-no: [faults]\n",
       "bad.yaml:1:9: signal: bad signal"},
      {"a missing image", "image: nowhere/fw.elf\nseconds: 1\nsteps:\n  - expect-no: [faults]\n",
       "bad.yaml:1:8: image: nowhere/fw.elf"},
      {"a missing file", nullptr, "bad.yaml: cannot read the scenario: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files may be left from the previous case or an earlier run. An old passes.png would
    // look like a run that should not have happened, and an old bad.yaml would spoil the case that
    // needs the file to be missing.
    std::remove((dir() + "passes.png").c_str());
    std::remove((dir() + "bad.yaml").c_str());
    write("passes.yaml", kPasses);
    if (c.text) write("bad.yaml", c.text);
    // The good file is named first, so a simulator that ran each file as soon as it was read would
    // already have written passes.png before it met the bad one.
    const Result r = sim("--scenario passes.yaml bad.yaml" + image());
    EXPECT_EQ(r.status, 2);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.err.rfind(std::string("gatecount-sim: ") + c.line, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file_bytes(dir() + "passes.png"), "") << "the good file ran";
  }
}

TEST(ScenarioCommand, AnInterruptedRunReportsTheStepsItDidNotReach) {
  // Long enough that the signal comes first: 5000 s of device time took the board 0.9 s.
  write("long.yaml",
        "seconds: 100000\nsteps:\n  - expect-value: {value: 1000, by: 2.5s}\n"
        "  - expect-value: {value: 1000, until: 100000s}\n");
  // The shell puts the simulator in the background, sends it SIGTERM after a second and waits for
  // it, so the status that sim() sees is the one wait returns.
  const Result r =
      sim("--scenario long.yaml --junit j.xml" + image() + " & pid=$!; sleep 1; kill -TERM $pid; wait $pid");
  // 143 is 128 + 15, the shell convention for an end by SIGTERM.
  EXPECT_EQ(r.status, 143) << r.out << r.err;
  EXPECT_NE(r.out.find("not reached: the run was interrupted at"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  interrupted at "), std::string::npos) << r.out;
  const gcsim::test::Document doc = gcsim::test::parse_xml(file_bytes(dir() + "j.xml"));
  ASSERT_TRUE(doc.error.empty()) << doc.error;
  // A lower bound, since how far the run gets in one second depends on the machine. The last
  // step's window closes at 100000 s, so that one at least is left over. Steps not reached count
  // as skipped, not as failures.
  EXPECT_GE(doc.root->all("skipped").size(), 1u);
  EXPECT_EQ(doc.root->all("failure").size(), 0u);
}

TEST(ScenarioCommand, ParallelRunsReportInFileOrder) {
  // The longest first: it finishes last, and its report must still come first.
  write("long.yaml", "name: long\nseconds: 20\nsteps:\n  - expect-value: {value: 1000, until: 20s, from: 2.5s}\n");
  write("short1.yaml",
        "name: short one\nseconds: 1\nsteps:\n  - expect-lcd: {row: 1, text: \"Frequency[Hz]:\", by: 1s}\n");
  write("short2.yaml", kFails);
  const Result r = sim("--scenario long.yaml short1.yaml short2.yaml -j 3" + image());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::size_t a = r.out.find("long.yaml: long"), b = r.out.find("short1.yaml: short one"),
                    c = r.out.find("short2.yaml: fails");
  ASSERT_NE(a, std::string::npos) << r.out;
  EXPECT_LT(a, b) << r.out;
  EXPECT_LT(b, c) << r.out;
  // The closing line counts files, not steps: short2.yaml has one failing step out of three and
  // counts as one failed scenario.
  EXPECT_NE(r.out.find("scenarios: 2 passed, 1 failed (short2.yaml)"), std::string::npos) << r.out;
}

TEST(ScenarioCommand, TheJUnitReportHasASuitePerFileAndACasePerStep) {
  write("passes.yaml", kPasses);
  write("fails.yaml", kFails);
  const std::string xml_path = dir() + "reports/junit.xml";
  // The folder has to exist beforehand: a report path in a missing folder ends with status 3, as
  // the status table above checks.
  std::system(("mkdir -p '" + dir() + "reports'").c_str());
  std::remove((dir() + "reports/fails-step2.png").c_str());
  const Result r = sim("--scenario passes.yaml fails.yaml --junit reports/junit.xml" + image());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const gcsim::test::Document doc = gcsim::test::parse_xml(file_bytes(xml_path));
  // Stops here on a parse error, before doc.root is followed.
  ASSERT_TRUE(doc.error.empty()) << doc.error;
  const gcsim::test::Element& root = *doc.root;
  EXPECT_EQ(root.name, "testsuites");
  // The root adds up its suites: 2 steps in passes.yaml and 3 in fails.yaml make 5, with the one
  // failure from the latter.
  EXPECT_EQ(root.attr("tests"), "5");
  EXPECT_EQ(root.attr("failures"), "1");
  // Borrowed pointers: the elements belong to `doc`, which must outlive this vector.
  std::vector<const gcsim::test::Element*> suites;
  for (const auto& c : root.children) suites.push_back(c.get());
  ASSERT_EQ(suites.size(), 2u);
  const struct {
    const char* name;
    std::size_t cases, failures;
  } want[] = {{"passes", 2, 0}, {"fails", 3, 1}};
  for (std::size_t i = 0; i < 2; ++i) {
    const gcsim::test::Element& s = *suites[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(s.name, "testsuite");
    EXPECT_EQ(s.attr("name"), want[i].name);
    for (const char* a : {"tests", "failures", "errors", "skipped", "time"}) EXPECT_FALSE(s.attr(a).empty()) << a;
    const auto cases = s.all("testcase");
    EXPECT_EQ(s.attr("tests"), std::to_string(cases.size()));
    EXPECT_EQ(cases.size(), want[i].cases);
    EXPECT_EQ(s.attr("failures"), std::to_string(want[i].failures));
    // Failures are counted again from the elements themselves, so a suite whose failures attribute
    // disagrees with its contents is caught.
    std::size_t failed = 0;
    for (const gcsim::test::Element* c : cases) {
      EXPECT_FALSE(c->attr("name").empty());
      EXPECT_FALSE(c->attr("classname").empty());
      EXPECT_FALSE(c->attr("time").empty());
      for (const auto& f : c->children) {
        if (f->name != "failure") continue;
        ++failed;
        // The message must say what was seen, not only what was wanted: the step asks for high at
        // 1.5 s and the pin is low.
        EXPECT_NE(f->attr("message").find("1.500000 s PB1 is low"), std::string::npos) << f->attr("message");
        EXPECT_EQ(f->attr("type"), "expect-pin");
      }
    }
    EXPECT_EQ(failed, want[i].failures);
  }
  // The failure's picture is beside the report.
  EXPECT_EQ(file_bytes(dir() + "reports/fails-step2.png").rfind("\x89PNG", 0), 0u);
}

TEST(ScenarioCommand, HelpListsTheSteps) {
  // Help that was asked for goes to stdout with status 0, unlike a bad command line, which gives
  // 2.
  const Result r = sim("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* step : {"--scenario", "set-signal", "set-ppm", "expect-lcd", "expect-value", "expect-pin",
                           "expect-gate", "expect-no", "expect-diagnostic", "expect-exit", "screenshot", "plot"})
    EXPECT_NE(r.out.find(step), std::string::npos) << step;
}

// The README's example is the acceptance scenario itself, and its report reads as a run's does
// (times aside: they move with the processor's timing model).
TEST(ScenarioCommand, TheReadmeShowsTheStepScenarioAndItsReport) {
  const std::string readme = file_bytes(GATECOUNT_README);
  const std::string file = file_bytes(std::string(GATECOUNT_SOURCE_DIR) + "/scenarios/step-1k-to-2k.yaml");
  ASSERT_FALSE(file.empty());
  // The match is byte for byte, fences included, so even a changed space in the scenario file
  // calls for a new copy in the README.
  EXPECT_NE(readme.find("```yaml\n" + file + "```"), std::string::npos) << "paste scenarios/step-1k-to-2k.yaml";
  const std::string cmd = "$ build/sim/gatecount-sim --scenario scenarios/step-1k-to-2k.yaml\n";
  const std::size_t at = readme.find(cmd);
  ASSERT_NE(at, std::string::npos);
  // Takes the text between the command line and the closing fence. With the command at 100, 60
  // characters long, and the fence at 400, that is 240 characters from 160.
  const std::string shown = readme.substr(at + cmd.size(), readme.find("```", at) - at - cmd.size());
  const Result r = sim("--scenario '" + std::string(GATECOUNT_SOURCE_DIR) + "/scenarios/step-1k-to-2k.yaml'" + image());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Each step line without its time, and the closing line without the wall time.
  auto steps = [](const std::string& text) {
    std::string out;
    // Keeps the verdict and the step text and drops the time: "  2.5 s  ok  step 2" becomes "ok
    // step 2". Lines of another shape, such as headings and totals, are left out of the
    // comparison.
    const std::regex line("^ +[0-9.]+ s  (ok|FAILED) +(step .*)$");
    std::smatch m;
    std::size_t from = 0;
    while (from < text.size()) {
      const std::size_t end = text.find('\n', from);
      // On a last line without a newline `end` is npos; the length is then huge and substr cuts it
      // to what is left.
      const std::string l = text.substr(from, end - from);
      if (std::regex_match(l, m, line)) out += m[1].str() + " " + m[2].str() + "\n";
      from = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  };
  const std::string want = steps(r.out), have = steps(shown);
  // Two empty results would compare equal, so a changed report format that the pattern no longer
  // matches has to fail here.
  ASSERT_FALSE(want.empty());
  // The first line that differs, not the whole report.
  std::size_t k = 0;
  while (k < want.size() && k < have.size() && want[k] == have[k]) ++k;
  // Goes back from the first difference to the start of its line. For "ok a\nok b\n" against "ok
  // a\nok c\n", k is 8, the newline before it is at 4, and the line shown starts at 5: "ok b".
  const std::size_t line = want.rfind('\n', k) == std::string::npos ? 0 : want.rfind('\n', k) + 1;
  EXPECT_TRUE(have == want) << "the README's report is not what the scenario prints now; it now prints\n"
                            << want.substr(line, want.find('\n', line) - line);
}
