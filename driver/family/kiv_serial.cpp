// Camera serial link: the receive and transmit rings of a channel, and the
// write, read, wait and reset that process context runs on them. The bytes
// move between the rings and the board in the camera interrupt handler,
// one transmitted byte per transmit-ready interrupt.
//
// Every ring field is shared with the interrupt path, so process context
// touches them only inside the board critical section.
#include "fyn.h"
#include "kiv_family.h"
#include "kiv_regs_family.h"

using namespace kiv::serial;
namespace reg = kiv::reg;
namespace ftag = kiv::fam::tag;

namespace {

constexpr kiv_u32 kTrRead = 0x1011;
constexpr kiv_u32 kTrWrite = 0x1012;
constexpr kiv_u32 kTrReadEnd = 0x1013;
constexpr int kTraceHeadBytes = 16;

// One ring of the serial record. Indexes are masked on every use, so even
// a damaged index cannot reach outside the slots.
struct Ring {
    kiv_u16 *slots;
    int &producer;
    int &consumer;
    int &count;

    static int next(int i) { return (int)(((unsigned)i + 1) & (kRingSlots - 1)); }
    static int at(int i) { return (int)((unsigned)i & (kRingSlots - 1)); }

    // A full ring drops its oldest byte: it keeps the newest kRingBytes.
    void put(kiv_u16 v)
    {
        slots[at(producer)] = v;
        producer = next(producer);
        if (producer == at(consumer))
            consumer = next(consumer);
        else
            ++count;
    }

    bool take(kiv_u16 *v)
    {
        if (count <= 0)
            return false;
        *v = slots[at(consumer)];
        consumer = next(consumer);
        --count;
        return true;
    }
};

Ring rx(kiv_serial *s)
{
    return Ring{s->m_Rd_buf, s->m_Rd_producer, s->m_Rd_consumer, s->m_Rd_count};
}

Ring tx(kiv_serial *s)
{
    return Ring{s->m_Wr_buf, s->m_Wr_producer, s->m_Wr_consumer, s->m_Wr_count};
}

// Up to four bytes as one little-endian trace word, zero padded.
kiv_u32 le_word(const kiv_u8 *p, int avail)
{
    kiv_u32 w = 0;
    for (int i = 0; i < 4 && i < avail; ++i)
        w |= (kiv_u32)p[i] << (8 * i);
    return w;
}

// The start of a write as text for the debug line: at most 16 bytes, up to
// the first line end or NUL, never past the bytes given.
void head_text(char (&out)[kTraceHeadBytes + 1], const kiv_u8 *p, int size)
{
    int n = 0;
    for (; n < kTraceHeadBytes && n < size; ++n) {
        const char c = (char)p[n];
        if (c == '\r' || c == '\n' || c == '\0')
            break;
        out[n] = c;
    }
    out[n] = '\0';
}

} // namespace

extern "C" void fyndrv_serial_write(Kiv_Dev *dev, const kiv_u8 *buf, int size, int flags)
{
    kiv_serial *s = dev->m_serial;
    if (!s)
        return;
    const kiv_u8 *bytes = buf;
    if (!bytes)
        size = 0;
    const bool save_resp = (flags & kFlagSaveResp) != 0;

    KivTrace(dev, kTrWrite);
    KivTrace(dev, (kiv_u32)size);
    for (int off = 0; off < kTraceHeadBytes; off += 4)
        KivTrace(dev, off < size ? le_word(bytes + off, size - off) : 0);

    kiv_start_critical_src(dev, ftag::kSerialWrite);
    if (save_resp)
        s->m_SaveResp = 1;
    if (kiv::dbg_enabled(dev, 4, KIV_DBG_SERIAL)) {
        char text[kTraceHeadBytes + 1];
        head_text(text, bytes, size);
        KIV_LOG(dev, 4, KIV_DBG_SERIAL, "write %s %x %x SaveResp %x this %x\n", text,
                s->m_LastSeq, s->m_WriteBusy, s->m_SaveResp, s->m_SaveThisResp);
    }
    Ring ring = tx(s);
    for (int i = 0; i < size; ++i) {
        kiv_u16 slot = bytes[i];
        if (i == size - 1)
            slot |= save_resp ? (kiv_u16)(kLastByte | kSaveResp) : kLastByte;
        ring.put(slot);
    }
    // Nothing goes out here: the transmit-ready interrupt sends the ring.
    (void)kiv_or(dev, reg::FYN_INT_CONTROL, reg::fyn_intctl::kSerialEnables);
    kiv_enable_remote_interrupt(dev);
    kiv_end_critical_src(dev, ftag::kSerialWrite);
}

extern "C" kiv_u32 fyndrv_serial_read(Kiv_Dev *dev, kiv_u8 *buf, int size)
{
    kiv_serial *s = dev->m_serial;
    if (!s)
        return 0;
    KIV_LOG(dev, 4, KIV_DBG_SERIAL, "read channel %d size %d count %d doingm %d consumer %d\n",
            (int)dev->m_DmaChannel, size, s->m_Rd_count, (int)s->m_DoingM, s->m_Rd_consumer);
    if (s->m_Rd_count == 0 || s->m_DoingM || size <= 0 || !buf)
        return 0;

    kiv_u8 *out = buf;
    Ring ring = rx(s);
    int n = 0;
    kiv_u16 slot;
    while (n < size && ring.take(&slot))
        out[n++] = (kiv_u8)slot;

    KivTrace(dev, kTrRead);
    KivTrace(dev, (kiv_u32)n);
    for (int off = 0; off < n; off += 4)
        KivTrace(dev, le_word(out + off, n - off));
    KivTrace(dev, kTrReadEnd);
    return (kiv_u32)n;
}

extern "C" int fyndrv_serial_wait(Kiv_Dev *dev, int mwait, int count)
{
    kiv_serial *s = dev->m_serial;
    if (!s)
        return 0;

    // The flag is cleared and the condition armed in one section: a byte
    // that arrives after it sets the flag, and the sleep returns at once.
    kiv_start_critical_src(dev, ftag::kSerialWaitArm);
    KIV_LOG(dev, 5, KIV_DBG_SERIAL, "--> serial_wait %d %d have %d ref %x rcv %x\n", count, mwait,
            s->m_Rd_count, s->m_WaitRef, s->m_RcvInts);
    kiv::store_relaxed(dev->os.m_serial_wait_done, (kiv_u16)0);
    const bool char_pending = s->m_WaitForChar && !s->m_HaveWaitChar;
    bool wait = char_pending;
    if (count != 0) {
        if (count > s->m_Rd_count) {
            s->m_Rd_wait = count;
            wait = true;
        }
    } else if (s->m_WaitRef == s->m_RcvInts) {
        s->m_WaitResp = 1;
        wait = true;
    }
    int held = s->m_Rd_count;
    kiv_u32 ref = s->m_WaitRef;
    kiv_u32 rcv = s->m_RcvInts;
    kiv_u32 seq = s->m_LastSeq;
    kiv_end_critical_src(dev, ftag::kSerialWaitArm);

    int slept = 0;
    if (wait) {
        // Woken, interrupted or run out: the caller compares the count.
        slept = kiv_wait_serial(dev, mwait);
        kiv_start_critical_src(dev, ftag::kSerialWaitDisarm);
        s->m_Rd_wait = 0;
        s->m_WaitResp = 0;
        s->m_WaitRef = s->m_RcvInts;
        s->m_HaveWaitChar = 0;
        held = s->m_Rd_count;
        ref = s->m_WaitRef;
        rcv = s->m_RcvInts;
        seq = s->m_LastSeq;
        kiv_end_critical_src(dev, ftag::kSerialWaitDisarm);
    }
    KIV_LOG(dev, 5, KIV_DBG_SERIAL,
            "<-- serial_wait time %x retval %x return %x %x waitref %x rcv %x\n", mwait, slept,
            seq, held, ref, rcv);
    return held;
}

extern "C" int fyndrv_serial_init(Kiv_Dev *dev)
{
    kiv_serial *s = dev->m_serial;
    KIV_LOG(dev, 4, KIV_DBG_SERIAL, "serial init called for channel %d\n",
            (int)dev->m_DmaChannel);
    if (!s)
        return 0;
    // The wait character, a count wait and the slots themselves stay: with
    // the indexes at 0 the old bytes cannot be reached.
    s->m_Wr_producer = 0;
    s->m_Wr_consumer = 0;
    s->m_Rd_producer = 0;
    s->m_Rd_consumer = 0;
    s->m_Wr_count = 0;
    s->m_Rd_count = 0;
    s->m_WriteBusy = 0;
    s->m_DoingM = 0;
    s->m_WaitResp = 0;
    s->m_WaitRef = 0;
    s->m_RcvInts = 0;
    s->m_SaveResp = 0;
    return 0;
}

extern "C" void fyndrv_serial_rx_byte(Kiv_Dev *dev, kiv_u8 byte)
{
    kiv_serial *s = dev->m_serial;
    if (!s)
        return;
    // Counted even when it overwrites an unread byte: a response wait only
    // asks whether anything arrived.
    ++s->m_RcvInts;
    rx(s).put(byte);
}

extern "C" void fyndrv_serial_rx_wake(Kiv_Dev *dev, kiv_u8 last)
{
    kiv_serial *s = dev->m_serial;
    if (!s)
        return;
    bool wake = false;
    if (s->m_WaitForChar && last == s->m_WaitChar) {
        s->m_HaveWaitChar = 1;
        wake = true;
    }
    if (s->m_Rd_wait != 0 && s->m_Rd_count >= s->m_Rd_wait)
        wake = true;
    if (s->m_WaitResp)
        wake = true;
    s->m_WaitResp = 0;
    if (wake)
        kiv_wakeup_serial(dev);
}

extern "C" int fyndrv_serial_tx_next(Kiv_Dev *dev, kiv_u16 *slot)
{
    kiv_serial *s = dev->m_serial;
    if (!s || !slot)
        return 0;
    return tx(s).take(slot) ? 1 : 0;
}
