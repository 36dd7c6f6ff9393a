// PROM, FPGA and configuration-file codes: one PROM location at a time, the
// FPGA configuration register, the configuration-file loads, and what the
// driver keeps for user space (file paths, mezzanine descriptor, dependent
// settings).
#ifndef KIV_IOCTL_PROM_H
#define KIV_IOCTL_PROM_H

#include "kivioctl.h"

namespace kiv::ioctl {

constexpr kiv_s8 kTagProg = 31; // KS_PROG: DMACFG holds the remote index and interrupt byte
constexpr int kTagProgramFlash = 57; // KS_PROGRAM_FLASH, KS_PROG_XILINX: ask the board's engines

// Handlers are for the dispatcher's table only: kept out of the object's exports.
#pragma GCC visibility push(hidden)
int ks_flash(Request &r);
int kg_flash(Request &r);
int ks_prog(Request &r);
int kg_prog(Request &r);
int ks_xilinx_readback(Request &r);
int kg_xilinx_readback(Request &r);
int ks_prog_xilinx(Request &r);
int ks_program_flash(Request &r);
int ks_program_mezzanine(Request &r);
int ks_bitpath(Request &r);
int kg_bitpath(Request &r);
int ks_mezz_bitpath(Request &r);
int kg_mezz_bitpath(Request &r);
int ks_mezz_id(Request &r);
int kg_mezz_id(Request &r);
int ks_dependent(Request &r);
int kg_dependent(Request &r);
#pragma GCC visibility pop

inline constexpr CodeEntry kPromCodes[] = {
    {KS_FLASH, ks_flash, -1},
    {KG_FLASH, kg_flash, -1},
    {KS_PROG, ks_prog, kTagProg},
    {KG_PROG, kg_prog, -1},
    {KS_XILINX_READBACK, ks_xilinx_readback, -1},
    {KG_XILINX_READBACK, kg_xilinx_readback, -1},
    {KS_PROG_XILINX, ks_prog_xilinx, -1},
    {KS_PROGRAM_FLASH, ks_program_flash, -1},
    {KS_PROGRAM_MEZZANINE, ks_program_mezzanine, -1},
    {KS_BITPATH, ks_bitpath, -1},
    {KG_BITPATH, kg_bitpath, -1},
    {KS_MEZZ_BITPATH, ks_mezz_bitpath, -1},
    {KG_MEZZ_BITPATH, kg_mezz_bitpath, -1},
    {KS_MEZZ_ID, ks_mezz_id, -1},
    {KG_MEZZ_ID, kg_mezz_id, -1},
    {KS_DEPENDENT, ks_dependent, -1},
    {KG_DEPENDENT, kg_dependent, -1},
};

} // namespace kiv::ioctl

#endif // KIV_IOCTL_PROM_H
