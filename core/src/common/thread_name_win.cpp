#include <pthread.h>
#include <windows.h>

#include <string>

#include "common/thread_name.hpp"
#include "common/wide_text.hpp"

namespace qorvex {

namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription came with Windows 10 1607 and is missing from the
// cross compiler's headers: looked up once, at run time.
SetThreadDescriptionFn set_thread_description() {
    static const SetThreadDescriptionFn fn = [] {
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        if (kernel == nullptr) return SetThreadDescriptionFn{};
        const FARPROC proc = GetProcAddress(kernel, "SetThreadDescription");
        return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void (*)()>(proc));
    }();
    return fn;
}

}  // namespace

void set_thread_name(std::thread& thread, const char* name) {
    const SetThreadDescriptionFn describe = set_thread_description();
    if (describe == nullptr) return;
    // std::thread runs on winpthreads here; its native handle is a pthread_t,
    // whose Windows thread handle winpthreads hands out.
    const HANDLE handle = pthread_gethandle(thread.native_handle());
    if (handle == nullptr) return;
    (void)describe(handle, utf8_to_wide(name).c_str());
}

}  // namespace qorvex
