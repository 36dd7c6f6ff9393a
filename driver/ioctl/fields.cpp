// The row-driven store and answer codes. The fields are single 32-bit
// words that the wait and interrupt paths read on their own.
#include "fields.h"

namespace kiv::ioctl {

int field_code(Request &r)
{
    for (const FieldRow &row : kFieldRows) {
        if (row.code != r.code)
            continue;
        kiv_u32 &field = r.dev->*row.field;
        if (row.op == FieldOp::store)
            kiv::store_relaxed(field, r.scalar);
        else
            r.scalar = kiv::load_relaxed(field);
        return 0;
    }
    return 0;
}

} // namespace kiv::ioctl
