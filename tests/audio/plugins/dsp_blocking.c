/* A plug-in whose configuration blocks until the test releases it, as a
 * dialog does until the user closes it. It adds 1 to every sample, and tells
 * the test's observer of each step: "config", "config done", "quit". */

#include <pthread.h>
#include <stddef.h>

#include "audio/PluginInterface.h"

typedef void (*blocking_observer)(const char* step);

static pthread_mutex_t blocking_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t blocking_released = PTHREAD_COND_INITIALIZER;
static int blocking_permits = 0;
static blocking_observer blocking_observe = NULL;

static void blocking_tell(const char* step) {
    pthread_mutex_lock(&blocking_mutex);
    blocking_observer observe = blocking_observe;
    pthread_mutex_unlock(&blocking_mutex);
    if (observe != NULL) {
        observe(step);
    }
}

__attribute__((visibility("default"))) void dsp_blocking_observe(blocking_observer observe) {
    pthread_mutex_lock(&blocking_mutex);
    blocking_observe = observe;
    pthread_mutex_unlock(&blocking_mutex);
}

/* Lets one configuration return. */
__attribute__((visibility("default"))) void dsp_blocking_release(void) {
    pthread_mutex_lock(&blocking_mutex);
    ++blocking_permits;
    pthread_cond_broadcast(&blocking_released);
    pthread_mutex_unlock(&blocking_mutex);
}

static void blocking_config(winampDSPModule* module) {
    (void)module;
    blocking_tell("config");
    pthread_mutex_lock(&blocking_mutex);
    while (blocking_permits == 0) {
        pthread_cond_wait(&blocking_released, &blocking_mutex);
    }
    --blocking_permits;
    pthread_mutex_unlock(&blocking_mutex);
    blocking_tell("config done");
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
    blocking_tell("quit");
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
