#pragma once
// The pieces a record's field list is made of, and the type lists the JSON mapping is built from.
//
// Each record and event names its fields once, in `static constexpr auto fields()`: the JSON key,
// the member, and how encoding writes the member when it is empty. Decoding needs no policy of
// its own: a missing key and a null leave the member at its zero value (an optional absent),
// whatever the field, and a present value is read as it stands. The encoder and the decoder in
// models/ walk these lists; nothing else spells a record's keys. Light header: no JSON library.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace telvor::models {

// How encoding writes a field.
enum class Write {
  Always,         // always written: an absent optional as null, an empty list as []
  OmitWhenEmpty,  // left out when empty: an absent optional (a present value is written
                  // whatever it is), zero, false, empty text, an empty list
  NullWhenEmpty,  // written as null when empty, as it is otherwise
};

template <typename Record, typename Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  Write write;
};

template <typename Record, typename Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member, Write::Always};
}

template <typename Record, typename Member>
constexpr Field<Record, Member> omitWhenEmpty(std::string_view key, Member Record::*member) {
  return {key, member, Write::OmitWhenEmpty};
}

template <typename Record, typename Member>
constexpr Field<Record, Member> nullWhenEmpty(std::string_view key, Member Record::*member) {
  return {key, member, Write::NullWhenEmpty};
}

// The key under which `member` is written, at compile time (for the encoders that write a few
// events directly instead of walking the list).
template <typename Record, typename Member>
constexpr std::string_view keyOf(Member Record::*member) {
  std::string_view key;
  std::apply(
      [&](const auto&... f) {
        auto match = [&](const auto& one) {
          if constexpr (std::is_same_v<decltype(one.member), Member Record::*>) {
            if (one.member == member) key = one.key;
          }
        };
        (match(f), ...);
      },
      Record::fields());
  return key;
}

// A closed list of types: the one place that says which records and events there are.
template <typename... T>
struct TypeList {
  template <template <typename...> class Into>
  using apply = Into<T...>;
};

template <typename T, typename List>
inline constexpr bool kInList = false;
template <typename T, typename... U>
inline constexpr bool kInList<T, TypeList<U...>> = (std::is_same_v<T, U> || ...);

template <typename A, typename B>
struct ConcatLists;
template <typename... A, typename... B>
struct ConcatLists<TypeList<A...>, TypeList<B...>> {
  using type = TypeList<A..., B...>;
};

}  // namespace telvor::models
