// zent family (board id 1): user space drives the command word and the user
// registers through the family codes; the attention input raises an event.
#include "kiv_family.h"
#include "kiv_regs_family.h"

namespace reg = kiv::reg;
namespace cmd16 = kiv::reg::cmd16;
using kiv::fam::Act;
using kiv::fam::CodeDir;

namespace {

constexpr CodeDir G = CodeDir::get;
constexpr CodeDir S = CodeDir::set;

constexpr kiv::fam::FamilyCode kCodes[] = {
    {KG_ZENT_COMMAND, G, 2, Act::get_reg, 0, 0, reg::DMACFG16, false},
    {KS_ZENT_COMMAND, S, 2, Act::set_reg, 0, 0, reg::DMACFG16, false},
    {KG_ZENT_REG_C6, G, 2, Act::get_reg, 0, 0, reg::KIV_REG_C6, false},
    {KS_ZENT_REG_C6, S, 2, Act::set_reg, 0, 0, reg::KIV_REG_C6, false},
    {KG_ZENT_REG_CA, G, 2, Act::get_reg, 0, 0, reg::KIV_REG_CA, false},
    {KS_ZENT_REG_CA, S, 2, Act::set_reg, 0, 0, reg::KIV_REG_CA, false},
    {KG_ZENT_STATUS, G, 2, Act::get_reg, 0, 0, reg::KIV_STATUS16, false},
    {KS_ZENT_NOP, S, 2, Act::nop, 0, 0, 0, false},
    {KS_ZENT_FUNCTION, S, 2, Act::set_function, cmd16::kFunctionShift, 7, reg::DMACFG16, false},
    {KS_ZENT_FUNCTION_2, S, 2, Act::set_function, cmd16::kFunctionShift, 7, reg::DMACFG16, false},
    {KS_ZENT_SG_CNT, S, 4, Act::set_sg_cnt, 0, 0, 0, false},
    {KG_ZENT_SG_CNT, G, 4, Act::get_reg, 0, 0, kiv::dma::KIV_SG_NXT_CNT, false},
    {KS_ZENT_WTIMEOUT, S, 2, Act::write_timeout, 0, 0, 0, false},
    {KS_ZENT_RTIMEOUT, S, 2, Act::read_timeout, 0, 0, 0, false},
    {KS_ZENT_READ_CMD, S, 2, Act::read_cmd, 0, 0, 0, true},
    {KS_ZENT_WRITE_CMD, S, 2, Act::write_cmd, 0, 0, 0, true},
    {KG_ZENT_READ_CMD, G, 2, Act::get_read_cmd, 0, 0, 0, false},
    {KG_ZENT_WRITE_CMD, G, 2, Act::get_write_cmd, 0, 0, 0, false},
};
static_assert(kiv::fam::encoded_code(G, 2, KG_ZENT_COMMAND) == KG_ZENT_COMMAND_ENC);
static_assert(kiv::fam::encoded_code(S, 4, KS_ZENT_SG_CNT) == KS_ZENT_SG_CNT_ENC);
static_assert(kiv::fam::encoded_code(G, 2, KG_ZENT_WRITE_CMD) == KG_ZENT_WRITE_CMD_ENC);

constexpr kiv::fam::CmdEvent kEvents[] = {
    {kiv::fam::event::kZentAttention, cmd16::kAttnEnable | cmd16::kIntEnable, cmd16::kAttnEnable},
};

bool run_code(Kiv_Dev *dev, kiv_u32 code, kiv::fam::Scalars &s)
{
    return kiv::fam::run_command_code(dev, code, s, kCodes, kEvents);
}

void init_device(Kiv_Dev *dev)
{
    kiv_abortdma(dev);
    // Board interrupt enable off until an event asks for it.
    (void)kiv_clear(dev, reg::DMACFG16, cmd16::kIntEnable);
}

// The engine is told to abort whatever its status shows, then the board
// interrupt enable goes off.
void remove_device(Kiv_Dev *dev)
{
    (void)kiv_set_sg_cnt(dev, kiv_get(dev, kiv::dma::KIV_SG_NXT_CNT) | kiv::dma::sg::kAbort);
    (void)kiv_clear(dev, reg::DMACFG16, cmd16::kIntEnable);
}

} // namespace

extern "C" void zent_dep_init(Kiv_Dev *)
{
}

// Channel 0's record, in the interrupt path. The status is read afresh: the
// attention stays latched until the handler re-arms it.
extern "C" int zent_DeviceInt(Kiv_Dev *dev)
{
    const kiv_u32 status = kiv_get(dev, reg::KIV_STATUS16);
    const kiv_u32 cmd = kiv_get(dev, reg::DMACFG16);
    if (!(status & reg::stat16::kAttention))
        return 0;
    kiv_set(dev, reg::DMACFG16, cmd & ~cmd16::kAttnEnable);
    kiv_set(dev, reg::DMACFG16, cmd | cmd16::kAttnEnable);
    kiv_broadcast_event(dev, kiv::fam::event::kZentAttention);
    return 1;
}

extern "C" kiv_u32 zent_family_codes(kiv_u32 *out, kiv_u32 room)
{
    return kiv::fam::list_codes(kCodes, out, room);
}

extern "C" int zent_device_ioctl(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in_size, kiv_u32 out_size,
                                 void *arg, kiv_u32 *bytes_returned, void *)
{
    return kiv::fam::plain_device_ioctl(dev, code, in_size, out_size, arg, bytes_returned, run_code);
}

extern "C" int zent_hwctl(int operation, void *context, Kiv_Dev *dev)
{
    static constexpr kiv::fam::PlainOps ops = {init_device, remove_device, init_device};
    return kiv::fam::plain_hwctl(operation, context, dev, ops);
}
