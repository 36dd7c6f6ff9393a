// Register access codes: reads and writes by descriptor under the board's
// register lock, the shortcuts, bit pulses, programmed I/O, the interrupt
// mask, the transfer direction and the settings that steer register access.
#ifndef KIV_IOCTL_REGS_H
#define KIV_IOCTL_REGS_H

#include "rows.h"

namespace kiv::ioctl {

// Handlers are reached through the dispatcher's table only: none is exported.
#pragma GCC visibility push(hidden)

int ks_intfc(Request &r);
int kg_intfc(Request &r);
int ks_reg(Request &r);
int kg_reg(Request &r);
int ks_reg_or(Request &r);
int ks_reg_and(Request &r);
int ks_ind_2_reg(Request &r);
int kg_ind_2_reg(Request &r);
int kg_long(Request &r);
int ks_long(Request &r);
int ks_reg_bit_clearset(Request &r);
int ks_reg_bit_setclear(Request &r);
int ks_write_pio(Request &r);
int ks_ind_reg_base(Request &r);
int ks_interrupt_mask(Request &r);
int kg_interrupt_mask(Request &r);
int ks_direction(Request &r);
int ks_test_lock_on(Request &r);

inline constexpr CodeEntry kRegCodes[] = {
    {KS_INTFC, ks_intfc, 1},
    {KG_INTFC, kg_intfc, 1},
    {KS_REG, ks_reg, 1},
    {KG_REG, kg_reg, 2},
    {KS_REG_OR, ks_reg_or, 3},
    {KS_REG_AND, ks_reg_and, 4},
    {KS_IND_2_REG, ks_ind_2_reg, 4},
    {KG_IND_2_REG, kg_ind_2_reg, 4},
    {KG_LONG, kg_long, 1},
    {KS_LONG, ks_long, 1},
    {KS_REG_BIT_CLEARSET, ks_reg_bit_clearset, -1},
    {KS_REG_BIT_SETCLEAR, ks_reg_bit_setclear, -1},
    {KS_WRITE_PIO, ks_write_pio, -1},
    {KS_REG_READBACK, store_scalar<&Kiv_Dev::m_reg_readback>, -1},
    {KS_IND_REG_BASE, ks_ind_reg_base, -1},
    {KG_IND_REG_BASE, answer_field<&Kiv_Dev::m_IndRegBase>, -1},
    {KS_INTERRUPT_MASK, ks_interrupt_mask, 29},
    {KG_INTERRUPT_MASK, kg_interrupt_mask, -1},
    {KS_DIRECTION, ks_direction, 50},
    {KS_TEST_LOCK_ON, ks_test_lock_on, -1},
};

#pragma GCC visibility pop

} // namespace kiv::ioctl

#endif // KIV_IOCTL_REGS_H
