#pragma once
// Names a thread for debuggers, the system's tools and crash reports. A name
// the system refuses changes nothing about the thread. One version per
// system: thread_name_posix.cpp (at most 15 bytes there) and
// thread_name_win.cpp.

#include <thread>

namespace qorvex {

void set_thread_name(std::thread& thread, const char* name);

}  // namespace qorvex
