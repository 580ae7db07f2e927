#pragma once
// The test shell's stand-in page window, as the test driver finds it.

namespace velket::shell::win32 {

inline constexpr const wchar_t* kTestPageClass = L"DrevmoorVelket.TestPage";
// Its window properties: 2 while the shell has the page visible, 1 while
// not (absent before the first word); how often the window moved.
inline constexpr const wchar_t* kTestPageVisibleProp = L"VelketVisible";
inline constexpr const wchar_t* kTestPageMovesProp = L"VelketMoves";

}  // namespace velket::shell::win32
