#include "tensor/output_stage/output_rows.hpp"

namespace npu {

void debug_fmt(DebugOut& out, const OutputRows& rows) {
  DebugList list = out.debug_list();
  for (std::size_t k = 0; k < rows.size(); ++k) list.entry(rows.row(k));
  list.finish();
}

}  // namespace npu
