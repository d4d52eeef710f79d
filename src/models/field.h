#pragma once
// The pieces a record's field list is made of, and the type lists the JSON mapping is built from.
//
// Each record and event names its fields once, in `static constexpr auto fields()`: the JSON key,
// the member, and how encoding writes the member when it is empty. Decoding needs no policy of
// its own: a missing key and a null leave the member at its zero value (an optional absent),
// whatever the field, and a present value is read as it stands. The encoder and the decoder in
// models/ walk these lists; the few hot paths that write or read a line's keys directly
// (models/event_line, the stream parser's line and packet readers) are tested against them.
// Light header: no JSON library.

#include <cstddef>
#include <string_view>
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

// A record's fields in order: a plain aggregate (a tuple costs every unit that includes the
// records several times as much to compile).
template <typename... F>
struct FieldList {
  static constexpr std::size_t kSize = 0;
  template <typename Fn>
  constexpr void forEach(Fn&&) const {}
};

template <typename F, typename... Rest>
struct FieldList<F, Rest...> {
  static constexpr std::size_t kSize = 1 + sizeof...(Rest);
  F first;
  FieldList<Rest...> rest;

  // Calls `fn(field)` for each field, in order.
  template <typename Fn>
  constexpr void forEach(Fn&& fn) const {
    fn(first);
    rest.forEach(fn);
  }
};

constexpr FieldList<> fieldList() {
  return {};
}

template <typename F, typename... Rest>
constexpr FieldList<F, Rest...> fieldList(F first, Rest... rest) {
  return {first, fieldList(rest...)};
}

// The key under which `member` is written, at compile time (for the encoders that write a few
// events directly instead of walking the list).
template <typename Record, typename Member>
constexpr std::string_view keyOf(Member Record::*member) {
  std::string_view key;
  Record::fields().forEach([&](const auto& one) {
    if constexpr (std::is_same_v<decltype(one.member), Member Record::*>) {
      if (one.member == member) key = one.key;
    }
  });
  return key;
}

// A closed list of types: the one place that says which records and events there are.
template <typename... T>
struct TypeList {
  static constexpr std::size_t kSize = sizeof...(T);
  template <template <typename...> class Into>
  using apply = Into<T...>;
};

// The position of T in a list (the list's size when it is not there).
template <typename T, typename... U>
constexpr std::size_t indexIn(TypeList<U...>) {
  constexpr bool kSame[] = {std::is_same_v<T, U>..., false};
  std::size_t i = 0;
  while (i < sizeof...(U) && !kSame[i]) ++i;
  return i;
}

template <typename T, typename... U>
constexpr bool inList(TypeList<U...>) {
  return (std::is_same_v<T, U> || ...);
}

template <typename A, typename B>
struct ConcatLists;
template <typename... A, typename... B>
struct ConcatLists<TypeList<A...>, TypeList<B...>> {
  using type = TypeList<A..., B...>;
};

}  // namespace telvor::models
