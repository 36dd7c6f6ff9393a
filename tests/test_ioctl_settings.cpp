// DMA engine settings and register action codes through the ioctl entry
// point: the arming table, and the actions as the board sees them while a
// transfer runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "board/remote_regs.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "ioctl_requests.h"
#include "base/kiv_internal.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::board::Board;
using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Reply;
using tb::harness::Request;
namespace sim = tb::board::sg;

namespace {

constexpr int kCam2 = 0x10;
// Register offset on board 0 whose 4-byte reads are answered by the install hook in boot(): the
// stored value OR'ed with the engine's status bits while the engine exists.
constexpr uint32_t kStatus = 0xC8;

// Fixture that boots one board, optionally with the scatter-gather engine, and sends ioctls from
// process p to device d; the two-engine tests also run an interrupt thread that TearDown must
// stop.
class SettingCodes : public CoreTest {
  protected:
    Process p;
    Kiv_Dev *d = nullptr;
    // Set only by boot(true); TearDown uses its being null to skip stopping engines.
    std::shared_ptr<sim::BoardDma> dma;
    std::atomic<bool> stop_irq{false};
    std::thread irq;

    void boot(bool engine = false)
    {
        tb::harness::StartOptions o;
        tb::board::Profile prof;
        // The install hook runs when start() builds the board, so dma is assigned only at that
        // point; RemoteRegs is installed for every test.
        prof.install.push_back([this, engine](Board &b) {
            tb::board::RemoteRegs::install(b);
            if (!engine)
                return;
            dma = sim::install(b, 2);
            // The read hook holds a weak pointer, so it does not keep the engine alive; once the
            // engine is gone, lock() yields null and status reads return only the stored bits.
            std::weak_ptr<sim::BoardDma> w = dma;
            b.on(0, kStatus, 4, [w](tb::board::Context &c, uint32_t off, int width) {
                auto m = w.lock();
                return c.load(off, width) | (m ? m->status_bits() : 0);
            });
        });
        o.profiles.push_back(prof);
        ASSERT_EQ(start({kCam2}, o), 0);
        // The device under test is dev(1), not dev(0).
        d = dev(1);
    }
    void run_engine()
    {
        // Starts each channel the install created, two here.
        for (int c = 0; c < dma->channels(); ++c)
            dma->engine(c)->start(1024);
        // Raises board 0's interrupt whenever the engine has something pending and yields
        // otherwise, until TearDown sets stop_irq.
        irq = std::thread([this] {
            while (!stop_irq.load()) {
                if (dma->pending())
                    (void)board(0).interrupt();
                else
                    std::this_thread::yield();
            }
        });
    }
    void TearDown() override
    {
        // The thread is stopped and joined before the engines stop and before the base teardown,
        // so it no longer reads dma or board(0) while they are being torn down.
        stop_irq = true;
        if (irq.joinable())
            irq.join();
        if (dma)
            for (int c = 0; c < dma->channels(); ++c)
                dma->engine(c)->stop();
        CoreTest::TearDown();
    }
    Reply call(const Request &r) { return tb::harness::ioctl(p, d, r); }
    // A scalar request with value 0, its reply read as one 32-bit word.
    uint32_t answer(uint32_t code, bool is32 = false) { return call(scalar_req(code, 0, is32)).as<uint32_t>(); }
};

} // namespace

// Start and end kinds and the first flush store their value and arm only
// for 1 and 2; only a first flush of 0 disarms.
TEST_F(SettingCodes, ArmingTable)
{
    boot();
    struct Case {
        uint32_t code;
        uint32_t value;
        kiv_u32 armed_before;
        kiv_u32 armed_after;
    };
    // Each row gives the code, the value sent, the armed flag preset before the call and the flag
    // expected after it. For example, STARTACT 4 from 0 stores 4 but stays unarmed; STARTACT 0
    // from 1 stays armed; FIRSTFLUSH 0 from 1 disarms.
    const Case cases[] = {
        {KS_STARTACT, 1, 0, 1}, {KS_STARTACT, 2, 0, 1}, {KS_STARTACT, 4, 0, 0},
        {KS_STARTACT, 0, 1, 1}, {KS_ENDACT, 2, 0, 1},   {KS_ENDACT, 3, 0, 0},
        {KS_ENDACT, 0, 1, 1},   {KS_FIRSTFLUSH, 1, 0, 1}, {KS_FIRSTFLUSH, 3, 1, 1},
        {KS_FIRSTFLUSH, 3, 0, 0}, {KS_FIRSTFLUSH, 0, 1, 0},
    };
    for (bool is32 : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << is32 << " code " << c.code << " value " << c.value);
            // The references pick the pair of fields the row's code drives, so one table covers
            // all three codes.
            kiv_u32 &armed = c.code == KS_STARTACT ? d->m_DoStartDma
                             : c.code == KS_ENDACT ? d->m_DoEndDma
                                                   : d->m_DoFlush;
            kiv_u32 &kind = c.code == KS_STARTACT ? d->m_StartAction
                            : c.code == KS_ENDACT ? d->m_EndAction
                                                  : d->m_FirstFlush;
            // Presetting the flag makes each row independent of the row before it.
            armed = c.armed_before;
            EXPECT_EQ(call(scalar_req(c.code, c.value, is32)).result, 0);
            EXPECT_EQ(kind, c.value);
            EXPECT_EQ(armed, c.armed_after);
        }
        // The table's last row sets first flush to 0, so the getter must read back 0 in both
        // passes.
        EXPECT_EQ(answer(KG_FIRSTFLUSH, is32), 0u);
    }
}

TEST_F(SettingCodes, StoredSettingsReadBackBothCallerKinds)
{
    boot();
    for (bool is32 : {false, true}) {
        SCOPED_TRACE(is32);
        call(scalar_req(KS_BURST_EN, 3, is32));
        EXPECT_EQ(answer(KG_BURST_EN, is32), 3u);
        call(scalar_req(KS_MULTI_DONE, 0x1FF, is32));
        // Only the low byte is kept: 0x1FF is stored as 0xFF.
        EXPECT_EQ(answer(KG_MULTI_DONE, is32), 0xFFu) << "a byte";
        call(scalar_req(KS_SYNC_INTERVAL, 250, is32));
        EXPECT_EQ(answer(KG_SYNC_INTERVAL, is32), 250u);
        call(scalar_req(KS_DMA_MODE, 0xABCD, is32));
        EXPECT_EQ(answer(KG_DMA_MODE, is32), 0xABCDu);
        call(scalar_req(KS_PDMA_MODE, 5, is32));
        // Any nonzero value is stored as 1, here 5 becomes 1.
        EXPECT_EQ(d->m_Pdma_Mode, 1u);
        call(scalar_req(KS_PDMA_MODE, 0, is32));
        EXPECT_EQ(d->m_Pdma_Mode, 0u);
        call(scalar_req(KS_AUTODIR, 1, is32));
        EXPECT_EQ(d->m_AutoDir, 1u);
        // The high 16 bits go to the first delay and the low 16 bits to the second: 0x00070009
        // below gives 7 and 9.
        call(scalar_req(KS_READ_START_DELAY, (100u << 16) | 50u, is32));
        EXPECT_EQ(d->m_ReadStartDelay1, 100u);
        EXPECT_EQ(d->m_ReadStartDelay2, 50u);
        call(scalar_req(KS_WRITE_END_DELAY, 0x00070009, is32));
        EXPECT_EQ(d->m_WriteEndDelay1, 7u);
        EXPECT_EQ(d->m_WriteEndDelay2, 9u);

        // the first word, whatever the input size
        Request r;
        r.code = KS_CUSTOMER;
        // Eight input bytes, of which only the first four, giving 17, may reach the stored value;
        // the 0xEE bytes must not.
        r.in = {17, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
        r.is32 = is32;
        EXPECT_EQ(call(r).result, 0);
        EXPECT_EQ(d->m_Customer, 17u);
        // The same request, still holding its eight bytes, is reused for a second code.
        r.code = KS_SOLARIS_DMA_MODE;
        EXPECT_EQ(call(r).result, 0);
        EXPECT_EQ(d->m_solaris_dma_mode, 17u);
    }
}

TEST_F(SettingCodes, RegisterActionsAndStartEndRecords)
{
    boot();
    struct Case {
        uint32_t code;
        kiv_u32 *desc, *value, *enable;
    };
    const Case cases[] = {
        {KS_READ_START, &d->m_ReadStartDesc, &d->m_ReadStartValue, &d->m_DoReadStart},
        {KS_READ_END, &d->m_ReadEndDesc, &d->m_ReadEndValue, &d->m_DoReadEnd},
        {KS_WRITE_START, &d->m_WriteStartDesc, &d->m_WriteStartValue, &d->m_DoWriteStart},
        {KS_WRITE_END, &d->m_WriteEndDesc, &d->m_WriteEndValue, &d->m_DoWriteEnd},
    };
    for (bool is32 : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << is32 << " " << c.code);
            // The 64-bit value 0x1100000201 is truncated, so only 0x00000201 is stored.
            EXPECT_EQ(call(buf_req(c.code, 0x1100000201ull, 0x04000050, 3, is32)).result, 0);
            EXPECT_EQ(*c.desc, 0x04000050u);
            EXPECT_EQ(*c.value, 0x00000201u) << "the low 32 bits";
            EXPECT_EQ(*c.enable, 3u);
        }
    }
    // These two codes arm their record even though the enable argument is 0.
    EXPECT_EQ(call(buf_req(KS_STARTDMA, 7, 0x04000048, 0)).result, 0);
    EXPECT_EQ(d->m_StartDmaDesc, 0x04000048u);
    EXPECT_EQ(d->m_StartDmaVal, 7u);
    EXPECT_EQ(d->m_DoStartDma, 1u);
    EXPECT_EQ(call(buf_req(KS_ENDDMA, 9, 0x0400004C, 0)).result, 0);
    EXPECT_EQ(d->m_EndDmaDesc, 0x0400004Cu);
    EXPECT_EQ(d->m_EndDmaVal, 9u);
    EXPECT_EQ(d->m_DoEndDma, 1u);
}

// Armed through the codes, the read start action runs when the buffer
// starts and the read end action when it completes, in that order.
TEST_F(SettingCodes, ActionsRunWhileATransferRuns)
{
    boot(true);
    // First flush is cleared on every minor directly, without going through the ioctl, before the
    // transfer.
    for (int m = 0; m < minors(); ++m)
        dev(m)->m_FirstFlush = 0;
    // Seed values that make the expected writes traceable: setting bit 0 turns 0x30 into 0x31, and
    // clearing bit 0 turns 0x0F into 0x0E.
    board(0).poke(0, 0x50, 0x30);
    board(0).poke(0, 0x54, 0x0F);
    ASSERT_EQ(call(buf_req(KS_READ_START, 0x01, 0x04000050, 1)).result, 0);    // set bit 0
    ASSERT_EQ(call(buf_req(KS_READ_END, 0x0100, 0x04000054, 1)).result, 0);    // clear bit 0
    ASSERT_EQ(call(scalar_req(KS_READ_END_DELAY, 0)).result, 0);
    run_engine();
    // Setup accesses are dropped, so writes_to sees only the writes made during the read.
    tb::board::clear_accesses();
    long got = 0;
    p.run([&] {
        void *buf = p.alloc(4096);
        got = kiv_private_read(d, buf, 4096, nullptr);
    });
    EXPECT_EQ(got, 4096);
    const int bi = board(0).index();
    EXPECT_EQ(tb::board::writes_to(bi, 0, 0x50), std::vector<uint32_t>{0x31u});
    EXPECT_EQ(tb::board::writes_to(bi, 0, 0x54), std::vector<uint32_t>{0x0Eu});
    size_t start_at = 0, end_at = 0, i = 0;
    // Records the index of the last write to each offset on board 0, channel 0. If neither offset
    // is written, both indexes stay 0 and the ordering check fails.
    for (const tb::board::Access &a : tb::board::accesses(tb::board::Filter{bi, 0})) {
        if (a.dir == tb::board::Dir::write && a.offset == 0x50)
            start_at = i;
        if (a.dir == tb::board::Dir::write && a.offset == 0x54)
            end_at = i;
        ++i;
    }
    EXPECT_LT(start_at, end_at);
}
