// Camera codes: the serial link of the fyn boards and the camera settings
// the dispatcher handles itself (continuous acquisition, saved data path,
// frame-valid done). They act only on camera-family records; elsewhere
// each answers as a code without effect.
#ifndef KIV_IOCTL_CAMERA_H
#define KIV_IOCTL_CAMERA_H

#include "kivioctl.h"

// Hidden: the handlers are the dispatcher's, not the object's exports.
namespace kiv::ioctl {
namespace [[gnu::visibility("hidden")]] camera {

// Critical-section tags of the camera codes.
constexpr kiv_s8 kTagRead = 13;
constexpr kiv_s8 kTagSend = 19;
constexpr kiv_s8 kTagWait = 27;
constexpr kiv_s8 kTagReset = 37;
constexpr kiv_s8 kTagWaitChar = 42;
constexpr kiv_s8 kTagWriteAvail = 43;

// KS_SERIAL: runs before the dispatcher counts the request, and counts it
// itself; the dispatcher's write-back follows.
void send(Request &r);

int read(Request &r);
int wait(Request &r);
int reset(Request &r);
int wait_char(Request &r);
int write_avail(Request &r);
int tav_chan(Request &r);
int set_read_fifo(Request &r);
int get_read_fifo(Request &r);
int set_baudbits(Request &r);
int set_continuous(Request &r);
int set_data_path(Request &r);
int set_fval_done(Request &r);
int get_fval_done(Request &r);
int get_fval_low(Request &r);

} // namespace camera
} // namespace kiv::ioctl

namespace kiv::ioctl {

inline constexpr CodeEntry kCameraCodes[] = {
    {KG_SERIAL, camera::read, camera::kTagRead},
    {KS_SERIALWAIT, camera::wait, camera::kTagWait},
    {KS_RESETSERIAL, camera::reset, camera::kTagReset},
    {KS_WAITCHAR, camera::wait_char, camera::kTagWaitChar},
    {KG_SERIAL_WRITE_AVAIL, camera::write_avail, camera::kTagWriteAvail},
    {KG_TAV_CHAN, camera::tav_chan, -1},
    {KS_READ_SERIAL_FIFO, camera::set_read_fifo, -1},
    {KG_READ_SERIAL_FIFO, camera::get_read_fifo, -1},
    {KS_BAUDBITS, camera::set_baudbits, -1},
    {KS_FYNCONT, camera::set_continuous, -1},
    {KS_FYNDPATH, camera::set_data_path, -1},
    {KS_FVAL_DONE, camera::set_fval_done, -1},
    {KG_FVAL_DONE, camera::get_fval_done, -1},
    {KG_FVAL_LOW, camera::get_fval_low, -1},
};

} // namespace kiv::ioctl

#endif // KIV_IOCTL_CAMERA_H
