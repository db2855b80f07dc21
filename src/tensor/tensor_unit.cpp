#include "tensor/tensor_unit.hpp"

#include "config/config.hpp"

namespace npu {

TensorUnit::TensorUnit() : register_maps_(global_config().num_slices, RegisterMap::clear()) {}

}  // namespace npu
