/* A plug-in whose configuration blocks, as a dialog does until the user
 * closes it: it calls the test's wait hook, which returns when the test lets
 * it. It adds 1 to every sample and tells the test's hook of each step:
 * "config", "config done", "quit". The waiting happens in the test's own
 * code, so that no other thread runs code of this library while the host
 * closes it after its configuration. */

#include <stddef.h>

#include "audio/PluginInterface.h"

typedef void (*blocking_tell_hook)(const char* step);
typedef void (*blocking_wait_hook)(void);

static blocking_tell_hook blocking_tell = NULL;
static blocking_wait_hook blocking_wait = NULL;

/* Set before the configuration starts. */
__attribute__((visibility("default"))) void dsp_blocking_hooks(blocking_tell_hook tell,
                                                               blocking_wait_hook wait) {
    blocking_tell = tell;
    blocking_wait = wait;
}

static void blocking_step(const char* step) {
    if (blocking_tell != NULL) {
        blocking_tell(step);
    }
}

static void blocking_config(winampDSPModule* module) {
    (void)module;
    blocking_step("config");
    if (blocking_wait != NULL) {
        blocking_wait();
    }
    blocking_step("config done");
}

static int blocking_init(winampDSPModule* module) {
    (void)module;
    return 0;
}

static int blocking_modify(winampDSPModule* module, short int* samples, int frames, int bps,
                           int nch, int srate) {
    (void)module;
    (void)bps;
    (void)srate;
    for (int i = 0; i < frames * nch; ++i) {
        ++samples[i];
    }
    return frames;
}

static void blocking_quit(winampDSPModule* module) {
    (void)module;
    blocking_step("quit");
}

static winampDSPModule blocking_module = {
    "Blocking configuration", NULL,          NULL, blocking_config, blocking_init,
    blocking_modify,          blocking_quit, NULL};

static winampDSPModule* blocking_get_module(int which) {
    return which == 0 ? &blocking_module : NULL;
}

static winampDSPHeader blocking_header = {0x20, "Blocking configuration", blocking_get_module};

__attribute__((visibility("default"))) winampDSPHeader* winampDSPGetHeader2(void) {
    return &blocking_header;
}
