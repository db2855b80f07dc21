#pragma once
// The envelope of a request to an actor, and how the runtime finds the one
// that carries a given query among the alternatives of a message type.
//
// A request is a message that carries a reply handle: `Ask<Query, T>` holds
// the query and a `Reply<T>`. The subsystem, which answers a host's
// `ReadSram` with the bytes read, lists `Ask<ReadSram, Bytes>` among the
// alternatives of its message variant; `address.ask(ReadSram{...})` then
// returns the bytes (or the failure), and the reply type follows from the
// query. The subsystem does not read the SRAM itself: it moves the reply
// handle into an `Ask<PeReadSram, Bytes>` for the PE that owns it, and the
// PE answers the host directly, so that the subsystem never waits for a PE.
//
// Contract: a message type (an `Ask` or a variant of alternatives) holds
// exactly one `Ask<Query, T>` for each query it is asked with; otherwise
// `Address::request` and `ask` do not compile. `is_abandoned_request` is
// true only of an `Ask` whose requester no longer waits.

#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "device/runtime/reply.hpp"

namespace npu {

// The envelope of a request: what is asked and where the answer goes.
template <class Query, class T>
struct Ask {
  Query query;
  Reply<T> reply;
};

namespace detail {

template <class M>
struct IsAsk : std::false_type {};
template <class Query, class T>
struct IsAsk<Ask<Query, T>> : std::true_type {};

template <class M>
struct IsVariant : std::false_type {};
template <class... Alternatives>
struct IsVariant<std::variant<Alternatives...>> : std::true_type {};

// The Ask alternatives of a message type that carry `Query`, as a tuple of types.
template <class Query, class M>
struct AsksOf {
  using type = std::tuple<>;
};
template <class Query, class T>
struct AsksOf<Query, Ask<Query, T>> {
  using type = std::tuple<Ask<Query, T>>;
};
template <class Query, class... Alternatives>
struct AsksOf<Query, std::variant<Alternatives...>> {
  using type = decltype(std::tuple_cat(std::declval<typename AsksOf<Query, Alternatives>::type>()...));
};

template <class M, class Query>
struct AskFor {
  using Matches = typename AsksOf<Query, M>::type;
  static_assert(std::tuple_size_v<Matches> == 1, "the message type must hold exactly one Ask<Query, T> for this query");
  using type = std::tuple_element_t<0, Matches>;
};

template <class A>
struct AskReply;
template <class Query, class T>
struct AskReply<Ask<Query, T>> {
  using type = T;
};

template <class M>
bool is_abandoned_request(const M& message) {
  if constexpr (IsAsk<M>::value) {
    return message.reply.is_abandoned();
  } else if constexpr (IsVariant<M>::value) {
    return std::visit([](const auto& alternative) { return is_abandoned_request(alternative); }, message);
  } else {
    return false;
  }
}

}  // namespace detail

}  // namespace npu
