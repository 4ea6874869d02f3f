/* Preloaded into ksso-host in the mount-host guest: the plug-in's waits
 * between attempts (30 s each) take a thirtieth of their time, so that a
 * scenario that must wait five times takes seconds. Shorter sleeps (polls)
 * are left as they are. The plug-in itself is unchanged: its sleep reaches
 * libc's nanosleep. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>

int nanosleep(const struct timespec* req, struct timespec* rem) {
    static int (*real)(const struct timespec*, struct timespec*);
    if (!real)
        real = (int (*)(const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "nanosleep");
    struct timespec t = *req;
    if (t.tv_sec >= 1) {
        const long long ns = ((long long)t.tv_sec * 1000000000LL + t.tv_nsec) / 30;
        t.tv_sec = ns / 1000000000LL;
        t.tv_nsec = ns % 1000000000LL;
    }
    return real(&t, rem);
}
