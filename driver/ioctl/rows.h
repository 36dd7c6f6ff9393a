// Handlers made from a field of the channel's record, so a code that only
// stores its argument or answers a field is one row of its group's table.
#ifndef KIV_IOCTL_ROWS_H
#define KIV_IOCTL_ROWS_H

#include "kivioctl.h"

namespace kiv::ioctl {

// Handlers are reached through the dispatcher's table only: none is exported.
#pragma GCC visibility push(hidden)

template <class M> struct MemberOf;
template <class T> struct MemberOf<T Kiv_Dev::*> {
    using type = T;
};
template <auto Field> using FieldType = typename MemberOf<decltype(Field)>::type;

// Field = the scalar (narrowed to the field's width).
template <auto Field> int store_scalar(Request &r)
{
    kiv::store_relaxed(r.dev->*Field, (FieldType<Field>)r.scalar);
    return 0;
}

// Field = the low 16 bits of the scalar.
template <auto Field> int store_low16(Request &r)
{
    kiv::store_relaxed(r.dev->*Field, (FieldType<Field>)(r.scalar & 0xFFFF));
    return 0;
}

// Field = the staged argument's first 32-bit word, whatever the input size.
template <auto Field> int store_word0(Request &r)
{
    kiv::store_relaxed(r.dev->*Field, (FieldType<Field>)r.arg.rd(0, 4));
    return 0;
}

// The scalar = the field (its low 32 bits).
template <auto Field> int answer_field(Request &r)
{
    r.scalar = (kiv_u32)kiv::load_relaxed(r.dev->*Field);
    return 0;
}

// The kiv_buf record every register and value code carries.
namespace kivbuf {
constexpr kiv_u32 kValue = 0; // u64
constexpr kiv_u32 kDesc = 8;
constexpr kiv_u32 kFlags = 12;
} // namespace kivbuf

#pragma GCC visibility pop

} // namespace kiv::ioctl

#endif // KIV_IOCTL_ROWS_H
