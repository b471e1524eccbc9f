/* Preloaded into a program by bench/startup_vs_minimal.sh: the program ends
 * as soon as it has asked the X server to map its first window, so that the
 * time from exec to exit is its time to the first window, without the delay
 * of polling the server from outside. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <unistd.h>

typedef struct {
    unsigned int sequence;
} probe_void_cookie;

probe_void_cookie xcb_map_window(void* connection, uint32_t window) {
    probe_void_cookie (*map)(void*, uint32_t) = (probe_void_cookie(*)(void*, uint32_t))dlsym(RTLD_NEXT, "xcb_map_window");
    int (*flush)(void*) = (int (*)(void*))dlsym(RTLD_NEXT, "xcb_flush");
    probe_void_cookie cookie = map(connection, window);
    flush(connection);
    _exit(0);
    return cookie;
}
