/*
 * Writes the debug texts of the packed pairs with the upper half first: the word 0x00400020 read
 * as FetchWriteSize prints FetchWriteSize(64, 32).
 */
#include "isa/values/param_pairs.hpp"

namespace npu {

void debug_fmt(DebugOut& out, const DataOffsetSize& value) {
  out.debug_tuple("DataOffsetSize").field(value.data_offset).field(value.data_size).finish();
}

void debug_fmt(DebugOut& out, const FetchWriteSize& value) {
  out.debug_tuple("FetchWriteSize").field(value.rf_size).field(value.fetch_size).finish();
}

void debug_fmt(DebugOut& out, const DataConcatLimitSize& value) {
  out.debug_tuple("DataConcatLimitSize").field(value.concat).field(value.size).finish();
}

// The register-file offset leads, despite the type's name, because it is the upper half.
void debug_fmt(DebugOut& out, const DataRfOffset& value) {
  out.debug_tuple("DataRfOffset").field(value.rf_offset).field(value.data_offset).finish();
}

}  // namespace npu
