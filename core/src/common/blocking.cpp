#include "common/blocking.hpp"

namespace qorvex {

asio::thread_pool& blocking_pool() {
    static auto* pool = new asio::thread_pool(2);  // never destroyed: jobs may still run at exit
    return *pool;
}

}  // namespace qorvex
