// The application unit compiled for the host, with its file-local parts opened to the tests.
// `main` is renamed so that GoogleTest's main can run; it returns only by an exception that a
// test throws from a register access.
#define main gatecount_main
#include "main.cpp"
#undef main

namespace fw {
void show_count(int count);
void forget_wide_value();
int run_main();

void show_count(int count) { ::show_count(count); }
void forget_wide_value() { wide_value_shown = 0; }
int run_main() { return gatecount_main(); }
}  // namespace fw
