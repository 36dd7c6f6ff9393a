// Camera family (fyn): the serial link of a channel and the halves of it
// the camera interrupt handler drives, the frame-valid done switch and
// continuous acquisition. C++-only; the OS layer reaches the serial link
// through the kiv_serial_* accessors.
#ifndef FYN_H
#define FYN_H

#include "base/kiv_internal.h"

extern "C" {

// ---- process context ----
// Queues size bytes for sending and enables the transmit interrupt; flags
// bit 1 asks to save the response. Enters the board critical section.
void fyndrv_serial_write(Kiv_Dev *dev, const kiv_u8 *buf, int size, int flags);
// Takes up to size received bytes; the number taken. Caller holds the
// board critical section.
kiv_u32 fyndrv_serial_read(Kiv_Dev *dev, kiv_u8 *buf, int size);
// Sleeps up to mwait ms until count bytes are held (count > 0), any byte
// arrived since the last wait (count 0), or the wait character came;
// the bytes held at the end. May sleep: never in the section.
int fyndrv_serial_wait(Kiv_Dev *dev, int mwait, int count);
// Empties both rings; always 0. Caller holds the section, or runs at
// start before the board's interrupts can reach the channel.
int fyndrv_serial_init(Kiv_Dev *dev);

// Ends each buffer on frame valid (turnon nonzero) or not. Enters the
// board critical section.
void fyndrv_set_fval_done(Kiv_Dev *dev, int turnon);
// Continuous acquisition on (state nonzero, from IDLE) or off. Enters the
// board critical section. -22, changing nothing, for a caller that may not
// change the channel's DMA; else 0.
int kivdrv_fyn_set_continuous(Kiv_Dev *dev, int state);
// Module start: the continuous state last reported is forgotten.
void fyn_module_start(void);

// ---- interrupt path, board critical section held ----
// Stores one received byte (the oldest unread one goes when the ring is
// full).
void fyndrv_serial_rx_byte(Kiv_Dev *dev, kiv_u8 byte);
// After a receive burst whose last byte was last: wakes the serial waiter
// when its condition holds and ends a response wait.
void fyndrv_serial_rx_wake(Kiv_Dev *dev, kiv_u8 last);
// Takes the next slot to send (the byte in bits 0-7); 0 when none is queued.
int fyndrv_serial_tx_next(Kiv_Dev *dev, kiv_u16 *slot);

} // extern "C"

namespace kiv::serial {

constexpr int kRingSlots = KIV_SERIAL_RING;
// A full ring keeps one slot free: producer == consumer means empty.
constexpr int kRingBytes = kRingSlots - 1;
static_assert((kRingSlots & (kRingSlots - 1)) == 0, "slot index wraps by mask");

// Marks in a transmit slot's upper bits.
constexpr kiv_u16 kLastByte = 0x4000;
constexpr kiv_u16 kSaveResp = 0x0800;
constexpr kiv_u16 kStopMark = 0x1000; // produced by no writer

// Write flags.
constexpr int kFlagSaveResp = 0x2;

} // namespace kiv::serial

namespace kiv::fyn {

// Board events the camera block raises.
constexpr int kEventAcquire = 7;
constexpr int kEventStrobe = 12;
constexpr int kEventFval = 17;
constexpr int kEventTrigInt = 18;

// Continuous acquisition states.
enum ContState : kiv_u32 { kIdle = 0, kStartCont = 1, kCont = 2, kWait = 3 };

} // namespace kiv::fyn

#endif // FYN_H
