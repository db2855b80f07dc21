#pragma once
// The tensor unit's view of a PE's SRAM: the store cut into one writable byte
// range per slice, so that per-slice engines address their own slice by
// in-slice byte offsets, and the parallel write and read that move equal
// parts of a buffer to or from consecutive slices at one offset.
//
// The view owns no bytes: it borrows the whole store of a PeDataMemory for
// the duration of one operation, and writes through it change the store.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace npu {

// A type the bytes of SRAM may be viewed as without a copy.
template <class T>
concept SramByte = sizeof(T) == 1 &&
                   (std::is_same_v<std::remove_const_t<T>, std::uint8_t> ||
                    std::is_same_v<std::remove_const_t<T>, std::int8_t> ||
                    std::is_same_v<std::remove_const_t<T>, std::byte> || std::is_same_v<std::remove_const_t<T>, char>);

// Contract: the ranges are disjoint and never change while the view lives,
// so per-slice work on different slices may run at the same time on
// different threads without a lock, each touching only its own range (the
// parallel write too, when its calls cover disjoint slices). The store must
// outlive the view and must not be used otherwise while the view lives.
class DataMemoryForTu {
 public:
  // Cuts `store` into ranges of store.size() / num_slices bytes, the
  // remainder (at most one such piece) being the last range: for the store
  // of a PeDataMemory range s holds exactly the backed bytes of slice s. An
  // empty store gives one empty range; num_slices of 0 is fatal, and so is a
  // non-empty store shorter than num_slices.
  explicit DataMemoryForTu(std::span<std::uint8_t> store);

  // The per-slice ranges, slice 0 first.
  std::span<const std::span<std::uint8_t>> as_slices() const { return ranges_; }

  // The ranges seen as elements of T, writable or read-only: every range
  // from its start, its length in elements.
  template <SramByte T>
  std::vector<std::span<T>> slices_by_element() {
    return elements<T>();
  }
  template <SramByte T>
  std::vector<std::span<const T>> slices_by_element() const {
    return elements<const T>();
  }

  // Deals `data` out in `count` equal parts: part i goes to slice
  // first_slice + i at `offset`. Empty data does nothing at all. A count of
  // 0, a length that count does not divide, a slice without a range or a
  // part that does not fit its range is fatal; the slices before the failing
  // one stay written. Every part is dumped as the log configuration asks.
  void pwrite(std::uint64_t first_slice, std::uint64_t offset, std::uint64_t count, std::span<const std::uint8_t> data);

  // As pwrite from the slice and offset of the SRAM word `address`.
  void pwrite_at_address(std::span<const std::uint8_t> data, std::uint32_t address, std::uint64_t count);

  // As pwrite over the slices of the region from word `begin` to word `end`,
  // each at begin's offset (the end fixes only the slice count; an end
  // before the begin, in slice or offset, is fatal even for empty data).
  void pwrite_over_region(std::span<const std::uint8_t> data, std::uint32_t begin, std::uint32_t end);

  // As pwrite over all num_slices slices from slice 0 at `offset`.
  void pwrite_all_slices(std::uint64_t offset, std::span<const std::uint8_t> data);

  // How many of the `count` slices from `first_slice` on, in order, can take
  // `length` bytes at `offset`: a pwrite of parts that long writes that many
  // slices and fails at the next. A caller sizes its data by this before it
  // builds any, so that a count far beyond the slices costs nothing.
  std::uint64_t slices_holding(std::uint64_t first_slice, std::uint64_t offset, std::uint64_t count,
                               std::uint64_t length) const;

  // Fails, as pwrite does there, unless slice `slice` exists and can take
  // `length` bytes at `offset`.
  void check_part(std::uint64_t slice, std::uint64_t offset, std::uint64_t length) const {
    (void)part_of(slice, offset, length);
  }

  // The region from word `begin` to its last word `end`: in every slice from
  // begin's to end's, the bytes from begin's offset to the end of end's
  // word, slice by slice. An end before the begin, a slice without a range
  // or a range too short for the region is fatal.
  std::vector<std::uint8_t> pread(std::uint32_t begin, std::uint32_t end) const;

 private:
  template <class T>
  std::vector<std::span<T>> elements() const {
    std::vector<std::span<T>> views;
    views.reserve(ranges_.size());
    for (const std::span<std::uint8_t> range : ranges_) {
      views.emplace_back(reinterpret_cast<T*>(range.data()), range.size());
    }
    return views;
  }

  // Bytes [offset, offset + length) of range `slice`; fatal when they do not exist.
  std::span<std::uint8_t> part_of(std::uint64_t slice, std::uint64_t offset, std::uint64_t length) const;

  std::vector<std::span<std::uint8_t>> ranges_;
};

}  // namespace npu
