/*
 * Reads the first line of comm under each entry of /proc/self/task, one name per thread; a thread
 * whose comm yields no line is left out.
 */
#include <filesystem>
#include <fstream>

#include "support/thread_names.hpp"

namespace qorvex::test {

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

}  // namespace qorvex::test
