// Registers of the board families: the camera block of the fyn boards
// (remote registers, placed per channel by the remote stride) and the
// 16-bit command, status and user registers of the zent and brel boards.
// The shared first-window registers are in kiv_regs.h; the frame-control
// and interface-control registers the engine code touches are in kiv_dma.h.
#ifndef KIV_REGS_FAMILY_H
#define KIV_REGS_FAMILY_H

#include "regs/kiv_regs.h"

namespace kiv::reg {

// ---- fyn camera block (remote registers) --------------------------------------

// Command, written whole.
constexpr kiv_u32 FYN_COMMAND = remote(0x00);
namespace fyn_cmd {
constexpr kiv_u8 kAcquire = 0x04;
constexpr kiv_u8 kEndContinuous = 0x08;
constexpr kiv_u8 kFrameValid = 0x10;
} // namespace fyn_cmd

// Camera status: bit 0 overflow.
constexpr kiv_u32 FYN_STATUS = remote(0x01);
constexpr kiv_u8 kFynOverflow = 0x01;

// Utility 3: bit 3 reports frame valid as the trigger interrupt.
constexpr kiv_u32 FYN_UTIL3 = remote(0x05);
constexpr kiv_u8 kFynTrigInt = 0x08;

// Data path; continuous capture adds bit 4.
constexpr kiv_u32 FYN_DATA_PATH = remote(0x06);
constexpr kiv_u8 kFynContCapture = 0x10;

// Serial byte: read the received one, write to send one.
constexpr kiv_u32 FYN_SERIAL_DATA = remote(0x0A);

// Interrupt status.
constexpr kiv_u32 FYN_INT_STATUS = remote(0x0B);
namespace fyn_int {
constexpr kiv_u8 kRxReady = 0x01;
constexpr kiv_u8 kTxReady = 0x02;
constexpr kiv_u8 kStrobe = 0x08;
constexpr kiv_u8 kFrameValid = 0x10;
constexpr kiv_u8 kAcquire = 0x20;
} // namespace fyn_int

// Interrupt control.
constexpr kiv_u32 FYN_INT_CONTROL = remote(0x0C);
namespace fyn_intctl {
constexpr kiv_u8 kSerialEnables = 0x1F; // set together by a serial write
constexpr kiv_u8 kTxEnable = 0x08;      // FYN_EN_TX_INT
constexpr kiv_u8 kEventEnable = 0x10;
constexpr kiv_u8 kRxAck = 0x20;
constexpr kiv_u8 kStrobeEnable = 0x80;
static_assert((kSerialEnables & (kTxEnable | kEventEnable)) == (kTxEnable | kEventEnable));
} // namespace fyn_intctl

// ---- ruk interface block (remote registers) ------------------------------------

// KIV_INTFC_CFG (kiv_regs.h): bits 4-7 enable signal inputs 1-4; clearing
// an input's bit also acknowledges it.
namespace ruk_input {
constexpr int kCount = 4;
constexpr kiv_u8 kFirst = 0x10; // input n: kFirst << (n - 1)
constexpr kiv_u8 kAll = 0xF0;
constexpr kiv_u8 bit(int n) { return (kiv_u8)(kFirst << (n - 1)); }
} // namespace ruk_input

// Status: bit 3 overflow.
constexpr kiv_u32 RUK_STATUS = remote(0x01);
constexpr kiv_u8 kRukOverflow = 0x08;

// Inputs pending in bits 4-7 (as in KIV_INTFC_CFG).
constexpr kiv_u32 KIV_INTFC_STAT = remote(0x03);

// KIV_INTFC_INT_CTRL (kiv_regs.h): bit 4 lets the interface's interrupt out.
constexpr kiv_u8 kIntfcIntOut = 0x10;

// Bit 5 marks an abort on input 1 in reset mode; the DMA wait clears it.
constexpr kiv_u32 KIV_INTFC_REG_0F = remote(0x0F);
constexpr kiv_u8 kReg0fOnIntr = 0x20;

// Interrupt status as the interrupt test saved it: bit 11 temperature alarm.
constexpr kiv_u32 kSavedTempAlarm = 0x0800;

// ---- zent and brel (16-bit direct registers) -------------------------------------

// DMACFG16 (kiv_regs.h) is their command word.
namespace cmd16 {
constexpr kiv_u32 kFunctionMask = 0x0070;
constexpr kiv_u32 kFunctionShift = 4;
constexpr kiv_u32 kBrelPulse = 0x0100;
constexpr kiv_u32 kAttnEnable = 0x2000;
constexpr kiv_u32 kCountEnable = 0x4000;
constexpr kiv_u32 kIntEnable = 0x8000;
// What brel keeps across its reset and removal.
constexpr kiv_u32 kBrelKeepReset = 0x20FC;
constexpr kiv_u32 kBrelKeepRemove = 0x20F0;
} // namespace cmd16

// The enables of bits 13-15 are bits 5-7 of the interrupt-configuration
// byte: the board-wide mask keeps them in step.
constexpr kiv_u8 intcfg_of(kiv_u32 cmd) { return (kiv_u8)(cmd >> 8); }
static_assert(intcfg_of(cmd16::kAttnEnable) == 0x20 && intcfg_of(cmd16::kCountEnable) == 0x40);

// Status word, the low half of KIV_STATUS: bit 13 attention, bit 14 (brel)
// count; brel status fields in bits 4-6 and 8-10.
constexpr kiv_u32 KIV_STATUS16 = make(Class::window, 2, Type::direct, 0xC8);
namespace stat16 {
constexpr kiv_u32 kAttention = 0x2000;
constexpr kiv_u32 kCount = 0x4000;
} // namespace stat16
// zent user register; brel option fields.
constexpr kiv_u32 KIV_REG_C6 = make(Class::window, 2, Type::direct, 0xC6);
// User register of both families.
constexpr kiv_u32 KIV_REG_CA = make(Class::window, 2, Type::direct, 0xCA);

static_assert(FYN_COMMAND == 0x01010000 && FYN_UTIL3 == 0x01010005);
static_assert(FYN_SERIAL_DATA == 0x0101000A && FYN_INT_STATUS == 0x0101000B);
static_assert(FYN_INT_CONTROL == 0x0101000C && FYN_DATA_PATH == 0x01010006);
static_assert(RUK_STATUS == 0x01010001 && KIV_INTFC_STAT == 0x01010003);
static_assert(KIV_INTFC_INT_CTRL == 0x01010004 && KIV_INTFC_REG_0F == 0x0101000F);
static_assert(KIV_STATUS16 == 0x020000C8 && KIV_REG_C6 == 0x020000C6 && KIV_REG_CA == 0x020000CA);

} // namespace kiv::reg

#endif // KIV_REGS_FAMILY_H
