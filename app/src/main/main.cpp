// velket: the desktop program.
#include <cstdio>
#include <cstdlib>

#include "main/program.hpp"
#include "main/runtime.hpp"
#include "system/system.hpp"

int main(int argc, char** argv) {
    auto shell = velket::make_shell(argc, argv);
    velket::Runtime runtime;
    int status = velket::run_program(*shell, runtime);
    std::fflush(nullptr);
    // The service's threads and tasks are not stopped: they end with the process.
    std::_Exit(status);
}
