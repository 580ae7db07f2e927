/*
 * Walks a Toolhelp snapshot of every thread on the system, skips those of other processes, and
 * asks each remaining thread for its description, which becomes its name.
 */
#include <windows.h>

#include <tlhelp32.h>

#include "common/wide_text.hpp"
#include "common/win_handle.hpp"
#include "support/thread_names.hpp"

namespace qorvex::test {

namespace {

using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// GetThreadDescription is looked up at run time, so the program still loads where kernel32 lacks
// it; thread_names then answers an empty list.
GetThreadDescriptionFn get_thread_description() {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return nullptr;
    return reinterpret_cast<GetThreadDescriptionFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "GetThreadDescription")));
}

}  // namespace

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    const GetThreadDescriptionFn describe = get_thread_description();
    if (describe == nullptr) return names;
    const WinHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot.valid()) return names;
    THREADENTRY32 entry{};
    // Thread32First needs dwSize set to the structure's size before the first call.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        const WinHandle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
        if (!thread.valid()) continue;
        wchar_t* name = nullptr;
        // The system allocates the description, so LocalFree releases it; a thread without one is
        // left out.
        if (SUCCEEDED(describe(thread.get(), &name)) && name != nullptr) {
            names.push_back(wide_to_utf8_lossy(name));
            LocalFree(name);
        }
    }
    return names;
}

}  // namespace qorvex::test
