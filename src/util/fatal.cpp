#include "util/fatal.hpp"

#include "util/checked.hpp"

namespace npu {

void fatal(std::string message) { throw FatalError(std::move(message)); }

void fatal_missing_value() { fatal("called `Option::unwrap()` on a `None` value"); }

void fatal_index_out_of_bounds(std::size_t len, std::size_t index) {
  fatal("index out of bounds: the len is {} but the index is {}", len, index);
}

}  // namespace npu
