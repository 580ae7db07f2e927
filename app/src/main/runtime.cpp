#include "main/runtime.hpp"

#include <cstddef>

namespace velket {

Runtime::Runtime(int threads) : workers_(new qorvex::Runtime(static_cast<std::size_t>(threads))) {}

}  // namespace velket
