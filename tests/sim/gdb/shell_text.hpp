#pragma once
// What the gdb tests share for the programs they run: a shell command's output, and a long output
// cut down to what a failure message can show.
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace gdb_test {

// Runs `command` (standard error included only if the command says 2>&1); its output, and its
// exit status in `status` (-1 when it did not exit).
inline std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// A long output in a failure message: its start and its end, a few hundred characters.
inline std::string brief(const std::string& text) {
  if (text.size() <= 700) return text;
  return text.substr(0, 200) + "\n[... " + std::to_string(text.size() - 700) + " characters ...]\n" +
         text.substr(text.size() - 500);
}

}  // namespace gdb_test
