/*
 * Keeps a run's summary as key and value pairs in the order they were first set, and writes the
 * whole timeline as one JSON object. make_timeline fills the pairs through set();
 * write_timeline_json then emits them, followed by the arrays of screens, values, diagnostics and
 * diagnostic kinds.
 */
#include "sim/trace/timeline.hpp"

#include <type_traits>

#include "sim/trace/json.hpp"

namespace gcsim {

// Setting a key again replaces its value in place, so its position holds and no key appears twice
// in the JSON object.
void Timeline::set(const std::string& key, SummaryValue v) {
  for (auto& [k, old] : summary) {
    if (k == key) {
      old = std::move(v);
      return;
    }
  }
  summary.emplace_back(key, std::move(v));
}

// Null means the key is absent; a key stored as nullptr, such as input_seed without a seed, still
// gives a non-null pointer. It points into the summary, so don't hold it across a set() that adds
// a key.
const SummaryValue* Timeline::get(const std::string& key) const {
  for (const auto& [k, v] : summary)
    if (k == key) return &v;
  return nullptr;
}

namespace {
void stamp(JsonWriter& j, Picos t) {
  j.field("time_ps", t);
  j.field("time_s", to_seconds(t));
}
}  // namespace

void write_timeline_json(std::ostream& out, const Timeline& t, int indent) {
  JsonWriter j(out, indent);
  j.begin_object();
  j.key("summary").begin_object();
  for (const auto& [k, v] : t.summary) {
    j.key(k);
    std::visit(
        [&](const auto& x) {
          // The branches are chosen at compile time for each alternative. A Reading goes out as
          // its own digits, so {4400000, 4} is passed on as 440.0000 without a trip through
          // double.
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, LcdCodes>)
            j.bytes(x.codes);
          else if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::nullptr_t>)
            j.null();
          else if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Reading>)
            j.number(x.text());
          else
            j.value(x);
        },
        v);
  }
  j.end_object();
  j.key("lcd").begin_array();
  for (const auto& f : t.lcd) {
    j.begin_object();
    stamp(j, f.time);
    j.key("row1").bytes(f.row1);
    j.key("row2").bytes(f.row2);
    j.end_object();
  }
  j.end_array();
  j.key("values").begin_array();
  for (const auto& v : t.values) {
    j.begin_object();
    stamp(j, v.time);
    j.key("value").number(v.value.text());
    j.end_object();
  }
  j.end_array();
  j.key("diagnostics").begin_array();
  for (const auto& d : t.diagnostics) {
    j.begin_object();
    stamp(j, d.time);
    j.field("severity", to_string(d.severity));
    j.field("source", d.source);
    j.field("code", d.code);
    j.field("message", d.message);
    j.end_object();
  }
  j.end_array();
  j.key("diagnostic_kinds").begin_array();
  for (const auto& k : t.diagnostic_kinds) {
    j.begin_object();
    j.field("source", k.source);
    j.field("code", k.code);
    j.field("severity", to_string(k.severity));
    j.field("count", k.count);
    j.field("kept", k.kept);
    // Kinds carry seconds only, without the picosecond field that stamp() gives the records above.
    j.field("first_s", to_seconds(k.first));
    j.field("last_s", to_seconds(k.last));
    j.end_object();
  }
  j.end_array();
  j.end_object();
  out << '\n';
}

}  // namespace gcsim
