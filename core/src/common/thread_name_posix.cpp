/*
 * Names a std::thread through pthread_setname_np and ignores the result.
 */
#include <pthread.h>

#include "common/thread_name.hpp"

namespace qorvex {

void set_thread_name(std::thread& thread, const char* name) { pthread_setname_np(thread.native_handle(), name); }

}  // namespace qorvex
