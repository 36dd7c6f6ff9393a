// Routines whose real bodies have not landed yet. Each keeps the record in
// the state the rest of the core expects, touches no register, and leaves
// this file as its subsystem arrives.
#include "base/kiv_internal.h"

// ---- camera family ----

// Camera family: continuous acquisition. Until it lands, a continuous start
// does nothing beyond the page the loader handed over.
extern "C" void fyndrv_step_continuous(Kiv_Dev *)
{
}



// ---- configuration PROM ----

// Until the PROM type table lands, no board's PROM type is known: the
// flash dump reads nothing.
extern "C" int kiv_flash_get_ftype(Kiv_Dev *)
{
    return FTYPE_LTX;
}
