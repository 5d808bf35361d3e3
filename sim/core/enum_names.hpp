#pragma once
// The words a user types and reads for an enum's values, in one table beside the enum: the
// command line's parser and --help, the summary and the debugger's monitor all read that table,
// so each word is spelled once and every list of them comes in the same order.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gcsim {

template <class E>
struct EnumName {
  E value;
  const char* name;
  const char* note = nullptr;  // what --help says about the value, if anything ("190 kHz")
};

template <class E, std::size_t N>
constexpr const char* name_of(const EnumName<E> (&table)[N], E value) {
  for (const EnumName<E>& row : table)
    if (row.value == value) return row.name;
  return "?";
}

template <class E, std::size_t N>
constexpr std::optional<E> value_named(const EnumName<E> (&table)[N], std::string_view name) {
  for (const EnumName<E>& row : table)
    if (name == row.name) return row.value;
  return std::nullopt;
}

// The names as a sentence lists them: "typical, fastest or slowest". With `notes`, each note
// follows its name in parentheses.
template <class E, std::size_t N>
std::string names_text(const EnumName<E> (&table)[N], bool notes = false) {
  std::string text;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) text += i + 1 == N ? " or " : ", ";
    text += table[i].name;
    if (notes && table[i].note != nullptr) text += std::string(" (") + table[i].note + ")";
  }
  return text;
}

}  // namespace gcsim
