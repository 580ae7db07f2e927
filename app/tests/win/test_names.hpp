#pragma once
// The test shell's stand-in page window, as the test driver finds it.

namespace velket::shell::win32 {

inline constexpr const wchar_t* kTestPageClass = L"DrevmoorVelket.TestPage";

}  // namespace velket::shell::win32
