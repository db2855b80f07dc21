/*
 * Turns the raw fields of the register block into a checked operation code and a fresh address
 * walk, through shared helpers.
 */
#include "tensor/global_adder_tree/global_adder_tree_sfr.hpp"

namespace npu {

AdderTreeOperation operation(const GlobalAdderTree& block) {
  return adder_tree_operation(block.global_adder_tree_operation, "global adder tree operation");
}

StridedAddressGenerator<std::int8_t> sequencer(const GlobalAdderTree& block) {
  return make_address_generator(block.limits, block.strides, std::int64_t{block.base});
}

}  // namespace npu
