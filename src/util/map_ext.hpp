#pragma once
// Lookups in keyed tables that fail with a Report instead of an empty
// result, so that a missing id travels up as an ordinary failure; and the
// hash those tables use. The tables are keyed by small integer ids (queue
// ids, PE ids), for which one multiplication spreads the keys well enough.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <source_location>
#include <type_traits>
#include <unordered_map>

#include "util/debug.hpp"
#include "util/report.hpp"

namespace npu {

// Contract: a key hashes as one 64-bit word. Integer and enumeration keys do
// so as they are; an id type takes part by providing, in its own namespace,
//     std::uint64_t fx_hash_key(const Key& key);
template <class K>
concept FxHashKey = std::integral<K> || std::is_enum_v<K> || requires(const K& key) {
  { fx_hash_key(key) } -> std::same_as<std::uint64_t>;
};

struct FxHash {
  static constexpr std::uint64_t MULTIPLIER = 0x517cc1b727220a95;

  template <FxHashKey K>
  std::size_t operator()(const K& key) const noexcept {
    std::uint64_t word;
    if constexpr (std::integral<K> || std::is_enum_v<K>) {
      word = static_cast<std::uint64_t>(key);
    } else {
      word = fx_hash_key(key);
    }
    // Unsigned multiplication wraps, which is what the hash wants.
    return static_cast<std::size_t>(word * MULTIPLIER);
  }
};

template <class K, class V>
using FxHashMap = std::unordered_map<K, V, FxHash>;

template <class Map>
concept KeyedTable = requires(Map& map, const typename Map::key_type& key) {
  { map.find(key) } -> std::same_as<typename Map::iterator>;
  requires HasDebug<typename Map::key_type>;
};

namespace detail {
template <class Key>
Report missing_key(const Key& key, std::source_location location) {
  return Report(fmt::format("no element exists for {}", debug(key)), location);
}
}  // namespace detail

// The entry of `key`, or the report "no element exists for {:?}" with the
// key's debug form. The map is never changed.
template <KeyedTable Map>
Result<std::reference_wrapper<const typename Map::mapped_type>> try_get(
    const Map& map, const typename Map::key_type& key,
    std::source_location location = std::source_location::current()) {
  auto it = map.find(key);
  if (it == map.end()) return std::unexpected(detail::missing_key(key, location));
  return std::cref(it->second);
}

template <KeyedTable Map>
Result<std::reference_wrapper<typename Map::mapped_type>> try_get_mut(
    Map& map, const typename Map::key_type& key, std::source_location location = std::source_location::current()) {
  auto it = map.find(key);
  if (it == map.end()) return std::unexpected(detail::missing_key(key, location));
  return std::ref(it->second);
}

}  // namespace npu
