#pragma once
// The records of the pipe's sum types are mostly of three shapes; these write one out with its
// description.

#include "quillmere/base/record.hpp"

// A variant without data: a record without fields.
#define QM_IPC_UNIT_RECORD(Name)                                  \
  struct Name {                                                   \
    bool operator==(const Name&) const = default;                 \
  };                                                              \
  constexpr auto describe(::quillmere::base::record::Tag<Name>) { \
    return ::quillmere::base::record::fields<Name>(#Name);        \
  }

// A variant that carries one value: a transparent record of it, written as the value itself.
#define QM_IPC_VALUE_RECORD(Name, Type, member)                                    \
  struct Name {                                                                    \
    Type member{};                                                                 \
    bool operator==(const Name&) const = default;                                  \
  };                                                                               \
  constexpr auto describe(::quillmere::base::record::Tag<Name>) {                  \
    return ::quillmere::base::record::fields<Name>(                                \
               #Name, ::quillmere::base::record::required(#member, &Name::member)) \
        .transparent();                                                            \
  }
