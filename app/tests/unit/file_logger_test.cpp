/*
 * Tests the log sink: open_log_file opens velket.log, and FileLogger writes each spdlog record as
 * one line of whole seconds from an injected wall clock, the level in brackets, and the message.
 * The fixture's make opens the file with a clock fixed at 1700000000 s. write builds a throwaway
 * spdlog logger named by the target, so the sink sees that name. The tests cover which targets and
 * levels pass, the line form, appending, the file's mode, refusing links, failed writes, and lines
 * from two threads staying whole.
 */
#include "main/file_logger.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "system/system.hpp"

namespace velket {
namespace {

using namespace std::chrono_literals;
using spdlog::level::level_enum;

using test::read_text;

class FileLoggerTest : public ::testing::Test {
protected:
    qorvex::test::TempDir dir;
    std::filesystem::path path = dir / "velket.log";

    std::shared_ptr<FileLogger> make(WallClock clock = [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    }) {
        auto file = open_log_file(path);
        EXPECT_TRUE(file);
        // A failed open still builds a logger with a null file, which writes nothing.
        return std::make_shared<FileLogger>(file ? *file : nullptr, std::move(clock));
    }

    static void write(const std::shared_ptr<FileLogger>& sink, std::string target, level_enum level,
                      std::string_view message) {
        spdlog::logger logger(std::move(target), sink);
        // The logger passes every level, so only the sink decides what is dropped.
        logger.set_level(spdlog::level::trace);
        logger.log(level, message);
    }
};

TEST_F(FileLoggerTest, WritesOnlyOurTargetsAtInfoAndAbove) {
    struct Case {
        std::string target;
        level_enum level;
        std::string line;  // "" when nothing is written
    };
    // In these cases, targets beginning with "qorvex" or "drevmoor" pass, with letter case
    // mattering, so "qorvexium" passes and "qorve" does not. Debug and trace are dropped, and
    // critical is written as [ERROR].
    const std::vector<Case> cases = {
        {"qorvex_core::server", level_enum::debug, ""},
        {"qorvex_core::server", level_enum::trace, ""},
        {"webkit", level_enum::warn, ""},
        {"asio", level_enum::err, ""},
        {"qorve", level_enum::warn, ""},
        {"drevmoo", level_enum::warn, ""},
        {"Qorvex_core::server", level_enum::warn, ""},
        {"qorvexium", level_enum::warn, "1700000000 [WARN] m\n"},
        {"qorvex", level_enum::info, "1700000000 [INFO] m\n"},
        {"drevmoor_velket", level_enum::info, "1700000000 [INFO] m\n"},
        {"drevmoor_velket", level_enum::err, "1700000000 [ERROR] m\n"},
        {"qorvex_core::presser", level_enum::critical, "1700000000 [ERROR] m\n"},
    };
    for (const auto& c : cases) {
        // Each case starts with no file, so it reads only its own line.
        std::filesystem::remove(path);
        auto sink = make();
        write(sink, c.target, c.level, "m");
        EXPECT_EQ(read_text(path), c.line) << c.target << " " << static_cast<int>(c.level);
    }
    EXPECT_FALSE(FileLogger::enabled(level_enum::debug));
    EXPECT_TRUE(FileLogger::enabled(level_enum::info));
}

TEST_F(FileLoggerTest, LineIsSecondsLevelAndMessageUnchanged) {
    // 1700000000999 ms truncates to 1700000000 whole seconds.
    auto sink = make([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999)); });
    write(sink, "drevmoor_velket", level_enum::info, "Drevmoor Velket 0.2.0 starting");
    // A newline inside the message is written unchanged, so one record can span two lines.
    write(sink, "qorvex_core::server", level_enum::warn, "two\nlines");
    EXPECT_EQ(read_text(path),
              "1700000000 [INFO] Drevmoor Velket 0.2.0 starting\n"
              "1700000000 [WARN] two\nlines\n");
}

TEST_F(FileLoggerTest, ClockBefore1970WritesZero) {
    // A clock five seconds before 1970 is written as 0.
    auto sink = make([] { return std::chrono::system_clock::time_point(-std::chrono::seconds(5)); });
    write(sink, "qorvex", level_enum::info, "early");
    EXPECT_EQ(read_text(path), "0 [INFO] early\n");
}

TEST_F(FileLoggerTest, AppendsToWhatIsThere) {
    test::write_text(path, "old line\n");
    write(make(), "qorvex", level_enum::info, "new");
    EXPECT_EQ(read_text(path), "old line\n1700000000 [INFO] new\n");
}

TEST_F(FileLoggerTest, FileIsReadableByItsOwnerOnly) {
    namespace fs = std::filesystem;
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    // With umask 022, a file made with the usual 0666 comes out 0644, so getting 0600 shows the
    // mode is set by the opener itself.
    const mode_t old_umask = ::umask(022);
    make();
    EXPECT_EQ(mode(path), fs::perms::owner_read | fs::perms::owner_write);

    // A log left by an older version readable by everyone is narrowed.
    fs::permissions(path, fs::perms(0644));
    make();
    ::umask(old_umask);
    EXPECT_EQ(mode(path), fs::perms::owner_read | fs::perms::owner_write);
}

// A link planted in the log's place, to a file or to nothing yet: opening
// fails, and what it points to gets no line, keeps its mode, and is not made.
TEST_F(FileLoggerTest, ALinkInTheLogsPlaceIsNotFollowed) {
    namespace fs = std::filesystem;
    const fs::path theirs = dir / "theirs.txt";
    test::write_text(theirs, "their line\n");
    fs::permissions(theirs, fs::perms(0644));
    const fs::path missing = dir / "not-yet.txt";
    for (const fs::path& target : {theirs, missing}) {
        SCOPED_TRACE(target.string());
        fs::remove(path);
        // The link first points at an existing file, then at a path that does not exist.
        fs::create_symlink(target, path);
        auto file = open_log_file(path);
        ASSERT_FALSE(file);
        // Error 40 is ELOOP on Linux.
        EXPECT_EQ(file.error().message(), "Too many levels of symbolic links (os error 40)");
        EXPECT_TRUE(fs::is_symlink(path));
    }
    EXPECT_EQ(read_text(theirs), "their line\n");
    EXPECT_EQ(fs::status(theirs).permissions() & fs::perms::mask, fs::perms(0644));
    // The missing target must not be created through the link.
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(FileLoggerTest, LineIsInTheFileWhenLogReturns) {
    // Nothing held back for a flush: another reader sees the line at once.
    auto sink = make();
    write(sink, "qorvex", level_enum::info, "seen");
    EXPECT_EQ(read_text(path), "1700000000 [INFO] seen\n");
}

TEST_F(FileLoggerTest, WithoutFileNothingIsWrittenOrMade) {
    auto sink = std::make_shared<FileLogger>(nullptr);
    write(sink, "qorvex", level_enum::warn, "lost");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FileLoggerTest, FailedWritesAreIgnoredAndLaterOnesTried) {
    // Every write to /dev/full fails. Unbuffered output makes each line fail at its own write, not
    // at a later flush.
    std::FILE* full = std::fopen("/dev/full", "ab");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    auto sink = std::make_shared<FileLogger>(full);
    write(sink, "qorvex", level_enum::warn, "disk full");
    write(sink, "qorvex", level_enum::warn, "still tried");
    // The error flag must be clear after a failed write.
    EXPECT_EQ(std::ferror(full), 0);  // the error was cleared for the next line
}

TEST_F(FileLoggerTest, LinesOfTwoThreadsNeverMix) {
    // The real clock is used, so the seconds should never go down from one line to the next.
    auto sink = make(std::chrono::system_clock::now);
    constexpr int kLines = 2000;
    // Lines of 300 bytes make any mixing inside a line show.
    std::string long_a(300, 'a');
    std::string long_b(300, 'b');
    std::thread a([&] {
        for (int i = 0; i < kLines; ++i) write(sink, "qorvex", level_enum::info, long_a);
    });
    std::thread b([&] {
        for (int i = 0; i < kLines; ++i) write(sink, "drevmoor", level_enum::warn, long_b);
    });
    a.join();
    b.join();
    std::istringstream in(read_text(path));
    std::string line;
    int count = 0;
    long long last = 0;
    while (std::getline(in, line)) {
        ++count;
        auto space = line.find(' ');
        long long seconds = std::stoll(line.substr(0, space));
        EXPECT_GE(seconds, last);
        last = seconds;
        std::string rest = line.substr(space);
        EXPECT_TRUE(rest == " [INFO] " + long_a || rest == " [WARN] " + long_b) << line.substr(0, 60);
    }
    // All 4000 lines arrive: none are lost or merged.
    EXPECT_EQ(count, 2 * kLines);
}

}  // namespace
}  // namespace velket
