/*
 * Turns scenario steps and their results into text for a person and into JUnit XML for a CI
 * server. describe() words a step from its definition, and ScenarioRun stores that wording as the
 * result's title, so both reports print the same words. The text report is built from a heading,
 * one line per step and a closing line, which can also be printed one at a time. junit_xml() walks
 * the same results, passes free text through xml(), and embeds the whole text report for each
 * file. Nothing here keeps state between calls.
 */
#include "sim/scenario/report.hpp"

#include <cstdio>
#include <sstream>

namespace gcsim::scenario {

namespace {

// The phrase that closes a step's title. At and By name just the window's end, while the other two
// kinds name both ends. The empty string after the switch is reached only by a value outside the
// enum.
std::string when(const Window& w) {
  switch (w.kind) {
    case Window::Kind::At: return "at " + format_seconds(w.to);
    case Window::Kind::By: return "by " + format_seconds(w.to);
    case Window::Kind::Until: return "from " + format_seconds(w.from) + " until " + format_seconds(w.to);
    case Window::Kind::Run: return "from " + format_seconds(w.from) + " to " + format_seconds(w.to);
  }
  return "";
}

std::string match_text(const TextMatch& m) {
  switch (m.mode) {
    case TextMatch::Mode::Trimmed: return "\"" + m.text + "\"";
    case TextMatch::Mode::Exact: return "exactly \"" + m.text + "\"";
    case TextMatch::Mode::Regex: return "matching /" + m.text + "/";
  }
  return "";
}

// Only a count of exactly 1 drops the "s": 0 gives "0 edges", 1 gives "1 edge", 2 gives "2 edges".
std::string plural(std::uint64_t n, const char* one) { return grouped(n) + " " + one + (n == 1 ? "" : "s"); }

}  // namespace

// Builds the title as step name, details by kind, then the window phrase. The one exception is a
// gate given by its opening and closing times, which returns early because those times already say
// when.
std::string describe(const Step& s) {
  std::string d = step_name(s.kind);
  switch (s.kind) {
    case Step::Kind::SetSignal: d += " " + s.set_signal.text; break;
    case Step::Kind::SetPpm: {
      // Stream output writes a fraction in its short form, 2.5, where std::to_string would write
      // 2.500000.
      std::ostringstream o;
      o << s.set_ppm.ppm;
      d += " " + o.str();
      break;
    }
    case Step::Kind::ExpectLcd:
      // Row 0 means that both rows are checked and both texts are used. Any other row uses
      // texts[0] alone, which is also how ScenarioRun::shows() reads the step.
      if (s.lcd.row != 0)
        d += " row " + std::to_string(s.lcd.row) + " " + match_text(s.lcd.texts[0]);
      else
        d += " rows " + match_text(s.lcd.texts[0]) + " and " + match_text(s.lcd.texts[1]);
      break;
    case Step::Kind::ExpectValue:
      d += " " + s.value.value.text();
      if (!s.value.tolerance_text.empty()) d += " ± " + s.value.tolerance_text;
      break;
    case Step::Kind::ExpectPin: {
      const ExpectPin& p = s.pin;
      d += " " + p.pin.name() + " ";
      const char* edge = p.what == ExpectPin::What::Rising    ? "rising edge"
                         : p.what == ExpectPin::What::Falling ? "falling edge"
                                                              : "edge";
      // A level check has no count, so the edge wording applies to the other three kinds: a count
      // of 3 with tolerance 1 on rising edges reads "3 rising edges ± 1". A zero tolerance is left
      // out.
      if (p.what == ExpectPin::What::Level)
        d += p.level ? "high" : "low";
      else
        d += plural(p.count, edge) + (p.tolerance ? " ± " + grouped(p.tolerance) : "");
      break;
    }
    case Step::Kind::ExpectGate: {
      const ExpectGate& g = s.gate;
      const std::string tol = g.tolerance ? " ± " + format_duration(g.tolerance) : "";
      // opens and closes must be set together, since a present opens leads straight to reading
      // closes. Such a step ignores length and period here, as finish_gate() does when it decides
      // it.
      if (g.opens)
        return d + " opening at " + format_seconds(*g.opens) + " and closing at " + format_seconds(*g.closes) + tol;
      if (g.length) d += " " + format_duration(*g.length) + " long";
      // The comma is wanted only when a length came first: "... long, every ..." against a plain "
      // every ...".
      if (g.period) d += std::string(g.length ? "," : "") + " every " + format_duration(*g.period);
      d += tol;
      break;
    }
    case Step::Kind::ExpectNo:
    // Both kinds keep their selectors in s.no, so one loop serves them: a space before the first,
    // a comma before the others.
    case Step::Kind::ExpectDiagnostic:
      for (std::size_t i = 0; i < s.no.kinds.size(); ++i) d += (i ? ", " : " ") + s.no.kinds[i].text;
      break;
    case Step::Kind::ExpectExit:
      d += s.exit.state == ExpectExit::State::Stuck   ? " stuck"
           : s.exit.state == ExpectExit::State::Fault ? " fault"
                                                      : " healthy";
      break;
    case Step::Kind::Screenshot: d += " " + s.screenshot.file; break;
    case Step::Kind::Plot: d += " " + s.plot.file; break;
  }
  return d + " " + when(s.window);
}

std::string report_heading(const ScenarioResult& r) {
  return r.file + ": " + r.name + " (" + r.image + ", input " + r.input + ", " + format_seconds(r.end) + ")\n";
}

// Time and verdict are both "-" for a step that was not reached. Only the fixed-width columns go
// through the 64-byte buffer; the title, detail and picture path are appended as strings and so
// are not cut. The temporary behind c_str() lives until snprintf has returned.
std::string report_step(const StepResult& s) {
  char head[64];
  std::snprintf(head, sizeof head, "  %11s  %-6s  step %d  ", s.reached ? seconds_text(s.time).c_str() : "-",
                s.ok        ? "ok"
                : s.reached ? "FAILED"
                            : "-",
                s.number);
  std::string out = head + s.title;
  // A detail is printed only without a pass, so it gives the reason for a failure or for a step
  // not being reached.
  if (!s.ok && !s.detail.empty()) out += ": " + s.detail;
  if (!s.picture.empty()) out += "; picture " + s.picture;
  return out + "\n";
}

// Picks one closing line by precedence: interrupted, ended early, some steps failed, then passed.
// Lost outputs are listed first in each case, and a run whose steps all passed still says "output
// lost" instead of "passed" if there were any.
std::string report_tail(const ScenarioResult& r) {
  std::string out;
  for (const std::string& e : r.lost) out += "  " + e + "\n";
  // failures() also counts steps that were not reached. With 10 steps, 4 unreached and 1 really
  // failed, it gives 5, and 5 - 4 = 1 is printed as failed. The subtraction relies on unreached
  // steps having ok false; otherwise the unsigned result could wrap.
  const std::size_t failed = r.failures();
  char tail[160];
  std::size_t unreached = 0;
  for (const StepResult& s : r.steps) unreached += !s.reached;
  if (r.interrupted_by)
    std::snprintf(tail, sizeof tail, "  interrupted at %s: %zu of %zu steps not reached, %zu failed\n",
                  seconds_text(r.device_time).c_str(), unreached, r.steps.size(), failed - unreached);
  else if (!r.ended_early.empty())
    return out + "  FAILED: the run ended at " + seconds_text(r.device_time) + ": " + r.ended_early + "; " +
           std::to_string(unreached) + " of " + std::to_string(r.steps.size()) + " steps not reached, " +
           std::to_string(failed - unreached) + " failed\n";
  else if (failed)
    std::snprintf(tail, sizeof tail, "  FAILED: %s of %zu failed, %s of device time in %.2f s\n",
                  plural(failed, "step").c_str(), r.steps.size(), seconds_text(r.device_time).c_str(), r.wall_seconds);
  else
    std::snprintf(tail, sizeof tail, "  %s: %s, %s of device time in %.2f s\n",
                  r.lost.empty() ? "passed" : "output lost", plural(r.steps.size(), "step").c_str(),
                  seconds_text(r.device_time).c_str(), r.wall_seconds);
  return out + tail;
}

std::string report_text(const ScenarioResult& r) {
  std::string out = report_heading(r);
  for (const StepResult& s : r.steps) out += report_step(s);
  return out + report_tail(r);
}

// Failed files are listed in the order of the results. With no results the line is "scenarios: 0
// passed".
std::string report_total(const std::vector<ScenarioResult>& results) {
  std::size_t passed = 0;
  std::string failed;
  for (const ScenarioResult& r : results) {
    if (r.passed())
      ++passed;
    else
      failed += (failed.empty() ? "" : ", ") + r.file;
  }
  std::string out = "scenarios: " + std::to_string(passed) + " passed";
  if (!failed.empty()) out += ", " + std::to_string(results.size() - passed) + " failed (" + failed + ")";
  return out + "\n";
}

namespace {

// Text for an XML attribute or element: the five special characters escaped, and the control
// characters XML 1.0 cannot carry replaced.
std::string xml(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&apos;"; break;
      // Newline and tab become character references because an XML parser turns the raw characters
      // into spaces inside an attribute value.
      case '\n': o += "&#10;"; break;
      case '\t': o += "&#9;"; break;
      default:
        // The cast matters where char is signed: the bytes of a UTF-8 character would be negative
        // there, compare below 0x20 and turn into "?".
        if (static_cast<unsigned char>(c) < 0x20)
          o += "?";
        else
          o += c;
    }
  }
  return o;
}

std::string seconds(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", s);
  return b;
}

}  // namespace

// Totals must be known before the first element is written, so the results are walked once for the
// sums and again for the suites.
std::string junit_xml(const std::vector<ScenarioResult>& results) {
  std::size_t tests = 0, failures = 0;
  double wall = 0;
  for (const ScenarioResult& r : results) {
    tests += r.steps.size();
    // Unreached steps are left out of the failures here, as each suite reports them as skipped.
    for (const StepResult& s : r.steps) failures += !s.ok && s.reached;
    wall += r.wall_seconds;
  }
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<testsuites name=\"gatecount-sim scenarios\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
       std::to_string(failures) + "\" errors=\"0\" time=\"" + seconds(wall) + "\">\n";
  for (const ScenarioResult& r : results) {
    // File name without directory or ending: "scenarios/x.yaml" gives "x". Without a slash, npos +
    // 1 wraps to 0 and the whole name is kept; a name whose only dot comes first keeps it.
    std::string stem = r.file.substr(r.file.find_last_of('/') + 1);
    if (const std::size_t dot = stem.find_last_of('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
    std::size_t skipped = 0;
    for (const StepResult& s : r.steps) skipped += !s.reached;
    x += "  <testsuite name=\"" + xml(r.name) + "\" file=\"" + xml(r.file) + "\" tests=\"" +
         std::to_string(r.steps.size()) + "\" failures=\"" + std::to_string(r.failures() - skipped) +
         "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + seconds(r.wall_seconds) + "\">\n";
    x += "    <properties>\n      <property name=\"image\" value=\"" + xml(r.image) +
         "\"/>\n      <property name=\"input\" value=\"" + xml(r.input) +
         "\"/>\n      <property name=\"device_time\" value=\"" + xml(seconds_text(r.device_time)) +
         "\"/>\n    </properties>\n";
    for (const StepResult& s : r.steps) {
      x += "    <testcase name=\"" + xml("step " + std::to_string(s.number) + ": " + s.title) + "\" classname=\"" +
           xml("scenario." + stem) + "\" file=\"" + xml(r.file) + "\"" +
           (s.place.line ? " line=\"" + std::to_string(s.place.line) + "\"" : "") + " time=\"" +
           seconds(s.wall_seconds) + "\"";
      if (s.ok) {
        x += "/>\n";
        continue;
      }
      x += ">\n";
      if (!s.reached) {
        x += "      <skipped message=\"" + xml(s.detail) + "\"/>\n";
      } else {
        const std::string message = s.title + ": at " + seconds_text(s.time) + " " + s.detail;
        x += "      <failure message=\"" + xml(message) + "\" type=\"" + step_name(s.kind) + "\">" +
             xml(message + (s.picture.empty() ? "" : "\npicture of the display: " + s.picture)) + "</failure>\n";
      }
      x += "    </testcase>\n";
    }
    x += "    <system-out>" + xml(report_text(r)) + "</system-out>\n";
    for (const std::string& e : r.lost) x += "    <system-err>" + xml(e) + "</system-err>\n";
    x += "  </testsuite>\n";
  }
  return x + "</testsuites>\n";
}

}  // namespace gcsim::scenario
