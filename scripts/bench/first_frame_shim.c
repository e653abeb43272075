/* Preloaded into a window program by the window benchmark (scripts/bench/memory.sh): notes the
 * moment the program first hands window content to the X server (an image put, plain or through
 * shared memory, or a copy from an off-screen pixmap), as CLOCK_MONOTONIC nanoseconds written to
 * the file named by FIRST_FRAME_FILE, and passes every call on unchanged. The same measure for
 * any Qt program, without a hook in the program itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef struct xcb_connection_t xcb_connection_t;
typedef struct {
    unsigned int sequence;
} xcb_void_cookie_t;

static int noted;

static void note(void) {
    if (noted)
        return;
    noted = 1;
    const char* path = getenv("FIRST_FRAME_FILE");
    if (!path || !*path)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    FILE* file = fopen(path, "w");
    if (!file)
        return;
    fprintf(file, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    fclose(file);
}

/* The real function: next in the global scope, or, where libxcb came in with a plug-in loaded
 * privately (Qt's platform plug-in), from that library itself. */
static void* real(const char* library, const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    if (!found) {
        void* handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
        if (!handle)
            handle = dlopen(library, RTLD_LAZY);
        found = handle ? dlsym(handle, name) : NULL;
    }
    if (!found)
        abort();
    return found;
}

#define NEXT(library, name) ((name##_fn)real(library, #name))

typedef xcb_void_cookie_t (*xcb_put_image_fn)(xcb_connection_t*, uint8_t, uint32_t, uint32_t,
                                              uint16_t, uint16_t, int16_t, int16_t, uint8_t,
                                              uint8_t, uint32_t, const uint8_t*);
xcb_void_cookie_t xcb_put_image(xcb_connection_t* c, uint8_t format, uint32_t drawable, uint32_t gc,
                                uint16_t width, uint16_t height, int16_t dst_x, int16_t dst_y,
                                uint8_t left_pad, uint8_t depth, uint32_t data_len,
                                const uint8_t* data) {
    note();
    return NEXT("libxcb.so.1", xcb_put_image)(c, format, drawable, gc, width, height, dst_x, dst_y,
                                              left_pad, depth, data_len, data);
}

typedef xcb_void_cookie_t (*xcb_shm_put_image_fn)(xcb_connection_t*, uint32_t, uint32_t, uint16_t,
                                                  uint16_t, uint16_t, uint16_t, uint16_t, uint16_t,
                                                  int16_t, int16_t, uint8_t, uint8_t, uint8_t,
                                                  uint32_t, uint32_t);
xcb_void_cookie_t xcb_shm_put_image(xcb_connection_t* c, uint32_t drawable, uint32_t gc,
                                    uint16_t total_width, uint16_t total_height, uint16_t src_x,
                                    uint16_t src_y, uint16_t src_width, uint16_t src_height,
                                    int16_t dst_x, int16_t dst_y, uint8_t depth, uint8_t format,
                                    uint8_t send_event, uint32_t shmseg, uint32_t offset) {
    note();
    return NEXT("libxcb-shm.so.0", xcb_shm_put_image)(
        c, drawable, gc, total_width, total_height, src_x, src_y, src_width, src_height, dst_x,
        dst_y, depth, format, send_event, shmseg, offset);
}

typedef xcb_void_cookie_t (*xcb_copy_area_fn)(xcb_connection_t*, uint32_t, uint32_t, uint32_t,
                                              int16_t, int16_t, int16_t, int16_t, uint16_t,
                                              uint16_t);
xcb_void_cookie_t xcb_copy_area(xcb_connection_t* c, uint32_t src, uint32_t dst, uint32_t gc,
                                int16_t src_x, int16_t src_y, int16_t dst_x, int16_t dst_y,
                                uint16_t width, uint16_t height) {
    note();
    return NEXT("libxcb.so.1", xcb_copy_area)(c, src, dst, gc, src_x, src_y, dst_x, dst_y, width,
                                              height);
}
