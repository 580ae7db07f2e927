// The Windows side of the library's system calls, run under Wine.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include "common/io_error.hpp"
#include "common/system_sleep.hpp"
#include "common/wide_text.hpp"
#include "lib/hosts.hpp"
#include "lib/identity_files.hpp"
#include "lib/listener_socket.hpp"
#include "lib/pairing.hpp"
#include "lib/start.hpp"
#include "platform/recording_platform.hpp"
#include "server/ticker.hpp"
#include "support/temp_dir.hpp"

namespace qorvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WinOsError, SystemTextThenCodeAndTheSocketKinds) {
    const struct {
        int code;
        ErrorKind kind;
    } cases[] = {
        {WSAEADDRINUSE, ErrorKind::AddrInUse},
        {WSAEACCES, ErrorKind::PermissionDenied},
        {ERROR_ACCESS_DENIED, ErrorKind::PermissionDenied},
        {ERROR_FILE_NOT_FOUND, ErrorKind::NotFound},
        {WSAECONNRESET, ErrorKind::ConnectionReset},
        {12345678, ErrorKind::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const IoError e = IoError::from_os(c.code);
        EXPECT_EQ(e.kind, c.kind);
        const std::string suffix = " (os error " + std::to_string(c.code) + ")";
        ASSERT_TRUE(e.text.ends_with(suffix)) << e.text;
        const std::string message = e.text.substr(0, e.text.size() - suffix.size());
        // The system's message, without its line end.
        EXPECT_EQ(message, trimmed_end(message));
        EXPECT_EQ(message.find('\r'), std::string::npos);
    }
    EXPECT_THAT(IoError::from_os(ERROR_FILE_NOT_FOUND).text, testing::StartsWith("File not found"));

    // asio's socket errors are the system's codes.
    const IoError in_use = IoError::from_error_code(asio::error::address_in_use);
    EXPECT_EQ(in_use.kind, ErrorKind::AddrInUse);
    EXPECT_THAT(in_use.text, testing::EndsWith(" (os error 10048)"));
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
        wchar_t old[512];
        const DWORD n = GetEnvironmentVariableW(name, old, 512);
        if (n > 0 && n < 512) old_ = std::wstring(old, n);
        SetEnvironmentVariableW(name, value);
    }
    ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

TEST(WinPcName, FromTheWideEnvironment) {
    {
        ScopedEnv computer(L"COMPUTERNAME", L" \u00a0B\u00fcro-PC\u2003 ");
        ScopedEnv host(L"HOSTNAME", L"other");
        EXPECT_EQ(lib::pc_name(), "B\u00fcro-PC");
    }
    {
        // A lone surrogate is no Unicode: the next variable is asked.
        const wchar_t broken[] = {L'A', static_cast<wchar_t>(0xD800), L'\0'};
        ScopedEnv computer(L"COMPUTERNAME", broken);
        ScopedEnv host(L"HOSTNAME", L"  ann  ");
        EXPECT_EQ(lib::pc_name(), "ann");
    }
    {
        ScopedEnv computer(L"COMPUTERNAME", nullptr);
        ScopedEnv host(L"HOSTNAME", L"   ");
        EXPECT_EQ(lib::pc_name(), "PC");
    }
    // Longer than the first buffer.
    const std::wstring long_name(700, L'x');
    ScopedEnv computer(L"COMPUTERNAME", long_name.c_str());
    EXPECT_EQ(lib::pc_name(), std::string(700, 'x'));
}

TEST(WinDisplayText, WidePathsAsUtf8WithReplacementForBrokenUnits) {
    const wchar_t raw[] = {L'C', L':', L'\\', L'G', L'\\', static_cast<wchar_t>(0xDC00), L'x', L'\0'};
    EXPECT_EQ(lib::display_path(fs::path(raw)), "C:\\G\\\uFFFDx");
    EXPECT_EQ(lib::display_path(fs::path(L"C:\\Spiele\\H\u00f6hle \U0001F3AE")), "C:\\Spiele\\H\u00f6hle \U0001F3AE");
    EXPECT_EQ(server::folder_name(fs::path(raw).parent_path() / std::wstring(1, static_cast<wchar_t>(0xD83D))),
              "\uFFFD");
    EXPECT_EQ(utf8_to_wide("a\xc3\xa9\xf0\x9f\x98\x80\xff"), std::wstring(L"a\u00e9\U0001F600\uFFFD"));
}

// The DACL of a file or folder as SDDL text.
std::wstring dacl_text(const fs::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
        return L"";
    }
    wchar_t* text = nullptr;
    std::wstring out;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
        out = text;
        LocalFree(text);
    }
    LocalFree(descriptor);
    return out;
}

TEST(WinDataFiles, FolderAndSecretFilesLetOnlyTheUserIn) {
    test::TempDir dir;
    const fs::path data = dir / L"Velket \u00e9" / "data";
    ASSERT_TRUE(lib::create_data_dir(data));
    ASSERT_TRUE(lib::create_data_dir(data));  // already there
    const std::vector<std::uint8_t> secret{1, 2, 3};
    ASSERT_TRUE(lib::write_private_file(data / "key.der", secret));
    ASSERT_TRUE(lib::write_private_file(data / "key.der", secret));  // cut and written again
    EXPECT_EQ(lib::read_private_file(data / "key.der").value(), secret);

    // Nobody but the user (Windows: the one ACE of the protected DACL; Wine
    // keeps no DACL of its own and shows the user and SYSTEM).
    for (const fs::path& p : {data, data / "key.der"}) {
        const std::string text = wide_to_utf8_lossy(dacl_text(p));
        SCOPED_TRACE(text);
        EXPECT_THAT(text, testing::HasSubstr(";FA;;;S-1-5-21-"));
        for (const char* group : {";WD)", ";BU)", ";AU)", ";IU)", ";BA)", ";BG)"}) {
            EXPECT_THAT(text, testing::Not(testing::HasSubstr(group)));
        }
    }

    // A folder that was there before (the web view used to make it) and lets
    // everyone in is taken as it is and narrowed. Wine accepts the new DACL
    // of an existing folder but keeps the folder's mode, so what it reads
    // back cannot show the narrowing; Windows shows the one ACE.
    const fs::path open_folder = dir / "open";
    PSECURITY_DESCRIPTOR everyone = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &everyone,
                                                                     nullptr));
    SECURITY_ATTRIBUTES open_to_all{sizeof open_to_all, everyone, FALSE};
    ASSERT_TRUE(CreateDirectoryW(open_folder.c_str(), &open_to_all));
    LocalFree(everyone);
    ASSERT_TRUE(lib::create_data_dir(open_folder));
    ASSERT_TRUE(lib::create_data_dir(open_folder));
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (!wine) {
        EXPECT_THAT(wide_to_utf8_lossy(dacl_text(open_folder)), testing::Not(testing::HasSubstr(";WD)")));
    }

    // A file in the way of the folder, and a folder in place of a file.
    std::ofstream(dir / "file") << "x";
    EXPECT_FALSE(lib::create_data_dir(dir / "file"));
    EXPECT_FALSE(lib::create_data_dir(dir / "file" / "sub"));
    EXPECT_FALSE(lib::read_private_file(data));
    EXPECT_FALSE(lib::write_private_file(data, secret));
    EXPECT_EQ(lib::read_private_file(dir / "missing").error().kind, ErrorKind::NotFound);
}

TEST(WinListener, ExclusiveAndNotInherited) {
    asio::io_context io;
    asio::ip::tcp::acceptor first(io);
    first.open(asio::ip::tcp::v4());
    ASSERT_TRUE(lib::prepare_listener_socket(first.native_handle()));
    first.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    first.listen();
    const auto port = first.local_endpoint().port();

    SOCKET socket = first.native_handle();
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

    // Not even a socket that asks for address reuse gets the port.
    asio::ip::tcp::acceptor second(io);
    second.open(asio::ip::tcp::v4());
    second.set_option(asio::socket_base::reuse_address(true));
    std::error_code ec;
    second.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    EXPECT_TRUE(ec) << "a second socket was bound to the listener's port";
}

// Starts the service in `dir` and answers its result once the start is over.
IoResult<server::Core> start_service_in(asio::io_context& io, const fs::path& dir) {
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto started =
        asio::co_spawn(io, lib::start_core(dir, std::make_shared<platform::RecordingPlatform>()), asio::use_future)
            .get();
    work.reset();
    io.stop();
    runner.join();
    io.restart();
    return started;
}

TEST(WinStart, PortHeldAnyWayIsAddressInUse) {
    // Whichever way another socket holds the port: plainly (10048), with
    // exclusive use (the bind sees 10013), or as another copy of the service.
    enum class Holder { Plain, Exclusive, Service };
    for (const Holder holder : {Holder::Plain, Holder::Exclusive, Holder::Service}) {
        SCOPED_TRACE(static_cast<int>(holder));
        asio::io_context io;
        asio::ip::tcp::acceptor socket(io);
        std::optional<server::Core> other;
        test::TempDir other_dir;
        std::uint16_t port = 0;
        if (holder == Holder::Service) {
            {
                asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::any(), 0});
                port = probe.local_endpoint().port();
            }
            std::ofstream(other_dir / "settings.json") << "{\"port\": " << port << ", \"watch_pips\": false}";
            auto first = start_service_in(io, other_dir.path());
            ASSERT_TRUE(first) << first.error().text;
            port = first->port;
            other = std::move(*first);
        } else {
            socket.open(asio::ip::tcp::v4());
            if (holder == Holder::Exclusive) {
                ASSERT_TRUE(lib::prepare_listener_socket(socket.native_handle()));
            }
            socket.bind({asio::ip::address_v4::any(), 0});
            socket.listen();
            port = socket.local_endpoint().port();
        }

        test::TempDir dir;
        std::ofstream(dir / "settings.json") << "{\"port\": " << port << ", \"watch_pips\": false}";
        auto started = start_service_in(io, dir.path());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().kind, ErrorKind::AddrInUse) << started.error().text;
        EXPECT_THAT(started.error().text, testing::EndsWith(" (os error 10048)"));
        // The identity was written before the bind failed.
        EXPECT_TRUE(fs::exists(dir / "key.der"));
    }
}

TEST(WinStart, RefusalForPermissionStaysItsOwnKind) {
    // A port the system refuses (a reserved range) is free in the TCP table:
    // the bind's own error stands. Wine, run as root here, refuses no port,
    // so this is the decision alone.
    const IoError refused = lib::bind_error_of(WSAEACCES, false);
    EXPECT_EQ(refused.kind, ErrorKind::PermissionDenied);
    EXPECT_THAT(refused.text, testing::EndsWith(" (os error 10013)"));
    EXPECT_EQ(lib::bind_error_of(WSAEACCES, true).kind, ErrorKind::AddrInUse);
    EXPECT_EQ(lib::bind_error_of(WSAEADDRINUSE, false).kind, ErrorKind::AddrInUse);
    EXPECT_EQ(lib::bind_error_of(WSAEADDRNOTAVAIL, true).kind, ErrorKind::AddrNotAvailable);

    // The lookup itself: a listening port is held, a closed one no longer.
    asio::io_context io;
    std::uint16_t port = 0;
    {
        asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::any(), 0}, false);
        port = listener.local_endpoint().port();
        EXPECT_TRUE(lib::tcp_port_held(port));
    }
    EXPECT_FALSE(lib::tcp_port_held(port));
}

TEST(WinHosts, AdaptersAreListed) {
    // Wine lists at least the loopback adapter; it is never offered.
    EXPECT_FALSE(lib::list_interface_addresses().empty());
    const auto hosts = lib::host_addresses();
    EXPECT_LE(hosts.size(), lib::kMaxHosts);
    for (const auto& h : hosts) EXPECT_FALSE(h.starts_with("127.")) << h;
}

TEST(WinSleep, HighResolutionSleepsEndOnTimeNotOnTheTimerTick) {
    std::vector<std::chrono::steady_clock::duration> overshoot;
    for (int i = 0; i < 15; ++i) {
        const auto start = std::chrono::steady_clock::now();
        system_sleep_until(start + 20ms);
        overshoot.push_back(std::chrono::steady_clock::now() - start - 20ms);
    }
    for (const auto& o : overshoot) EXPECT_GE(o, 0ms);
    std::sort(overshoot.begin(), overshoot.end());
    // Rounded up to a 15.6 ms tick, a 20 ms sleep would last 31 ms.
    EXPECT_LT(overshoot[overshoot.size() / 2], 8ms);
}

}  // namespace
}  // namespace qorvex
