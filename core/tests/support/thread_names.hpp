#pragma once
// The names of this process's threads as the system shows them, for tests of
// thread naming. One version per system: thread_names_posix.cpp (Linux's
// /proc) and thread_names_win.cpp (GetThreadDescription).

#include <string>
#include <vector>

namespace qorvex::test {

std::vector<std::string> thread_names();

}  // namespace qorvex::test
