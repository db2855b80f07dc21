/*
 * Cuts a DRAM walk into runs, one per call of next(), joining pieces while they meet and the limit
 * allows. The current row and done_ persist between calls, so a row split by the limit resumes
 * where it stopped.
 */
#include "tensor/tensor_dma/dram_runs.hpp"

#include <algorithm>
#include <utility>

#include "tensor/tensor_dma/sequence.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

DramRuns::DramRuns(const Sequencer<std::uint64_t>& walk, std::uint64_t offset, std::uint64_t bulk, std::uint64_t limit)
    : rows_(walk, offset), offset_(offset), bulk_(bulk), limit_(limit) {}

std::optional<DramRun> DramRuns::next() {
  if (broken_) std::rethrow_exception(std::exchange(broken_, nullptr));
  std::optional<DramRun> run;
  while (!ended_) {
    if (!row_ || done_ == row_->points) {
      try {
        row_ = rows_.next();
        if (row_) row_address_ = detail::sequence_address(row_->first, offset_);
      } catch (const FatalError&) {
        // With a run in hand, the error waits in broken_ for the next call; after it, ended_
        // yields nothing.
        ended_ = true;
        if (!run) throw;
        broken_ = std::current_exception();
        return run;
      }
      done_ = 0;
      if (!row_) {
        ended_ = true;
        break;
      }
    }
    const std::uint64_t at = row_address_ + done_ * bulk_;
    if (run) {
      // With bulk 32, 3 pieces from 64 end at 160, so only a piece at 160 extends the run.
      const std::optional<std::uint64_t> end = try_add(run->address, run->pieces * bulk_);
      if (!end || at != *end || run->pieces == limit_) return run;
    } else {
      run = DramRun{at, 0};
    }
    const std::uint64_t taken = std::min(row_->points - done_, limit_ - run->pieces);
    run->pieces += taken;
    done_ += taken;
  }
  return run;
}

}  // namespace npu
