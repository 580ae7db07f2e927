// The shipped program's shell: Win32 with WebView2.
#include "shell/win32/win32_shell.hpp"
#include "system/system.hpp"

namespace velket {

std::unique_ptr<shell::Shell> make_shell(int, char**) {
    return shell::win32::make_win32_shell(shell::win32::make_webview2_host());
}

}  // namespace velket
