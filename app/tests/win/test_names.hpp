#pragma once
// The test shell's stand-in page window, as the test driver finds it, and
// what the Windows tests share.

#include <windows.h>

namespace velket::shell::win32 {

inline constexpr const wchar_t* kTestPageClass = L"DrevmoorVelket.TestPage";
// Its window properties: 2 while the shell has the page visible, 1 while
// not (absent before the first word); how often the window moved.
inline constexpr const wchar_t* kTestPageVisibleProp = L"VelketVisible";
inline constexpr const wchar_t* kTestPageMovesProp = L"VelketMoves";

// A security descriptor with an empty DACL: an object made with it cannot
// be opened again by anyone (as an elevated program's guard refuses a
// normal one).
class ClosedToAll {
public:
    ClosedToAll() {
        InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
        InitializeAcl(&empty_, sizeof empty_, ACL_REVISION);
        SetSecurityDescriptorDacl(&descriptor_, TRUE, &empty_, FALSE);
        attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    }
    ClosedToAll(const ClosedToAll&) = delete;
    ClosedToAll& operator=(const ClosedToAll&) = delete;
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    SECURITY_DESCRIPTOR descriptor_{};
    ACL empty_{};
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace velket::shell::win32
