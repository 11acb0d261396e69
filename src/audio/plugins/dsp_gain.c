/* Example DSP plug-in: changes the level of the audio by a fixed gain, -6 dB
 * unless BRIVANTA_DSP_GAIN_DB sets another. Samples are clipped to 16 bits. */

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "audio/PluginInterface.h"

/* Linear multiplier applied to every sample; 0.5 corresponds to the default of about -6 dB until
   gain_init recomputes it. */
static double gain_factor = 0.5;

static int gain_init(winampDSPModule* module) {
    (void)module;
    const char* db = getenv("BRIVANTA_DSP_GAIN_DB");
    /* Converts decibels to an amplitude ratio: -6.0206 dB gives 10^(-0.30103), about 0.5, and a
       setting of 6 gives about 1.995. atof returns 0 for text it cannot read, which gives a factor
       of 1. */
    gain_factor = pow(10.0, (db != NULL ? atof(db) : -6.0206) / 20.0);
    return 0;
}

static int gain_modify(winampDSPModule* module, short int* samples, int frames, int bps, int nch,
                       int srate) {
    (void)module;
    (void)srate;
    /* Only 16-bit samples are scaled; other widths pass through untouched, and the frame count
       comes back unchanged either way. */
    if (bps != 16) {
        return frames;
    }
    /* Samples are interleaved, so frames * nch values are scaled. Clamping before lrint keeps the
       cast in range: 20000 at a factor of 2 gives 40000, which is stored as 32767. */
    for (int i = 0; i < frames * nch; ++i) {
        double v = samples[i] * gain_factor;
        samples[i] = (short int)lrint(v > 32767.0 ? 32767.0 : (v < -32768.0 ? -32768.0 : v));
    }
    return frames;
}

static void gain_config(winampDSPModule* module) {
    (void)module;
    fprintf(stderr, "dsp_gain: gain %.2f dB (set BRIVANTA_DSP_GAIN_DB)\n",
            20.0 * log10(gain_factor));
}

static void gain_quit(winampDSPModule* module) {
    (void)module;
}

static winampDSPModule gain_module = {"Gain",    NULL,        NULL,      gain_config,
                                      gain_init, gain_modify, gain_quit, NULL};

static winampDSPModule* gain_get_module(int which) {
    /* Only index 0 names a module; any other index gets NULL. */
    return which == 0 ? &gain_module : NULL;
}

static winampDSPHeader gain_header = {0x20, "Brivanta example: gain", gain_get_module};

/* Default visibility exports the symbol from the shared library even when the build hides symbols
   by default. */
__attribute__((visibility("default"))) winampDSPHeader* winampDSPGetHeader2(void) {
    return &gain_header;
}
