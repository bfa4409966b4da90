/* Feeds arbitrary bytes through a pipe to cli_recv_frame until it fails. Every accepted frame
 * must respect the payload limit and be NUL-terminated; nothing may read out of bounds. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "consolet.h"

static cli_frame frame;

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    /* The whole input must fit into the pipe, since nobody reads while it is written. */
    int capacity = fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    if (capacity < 0)
        capacity = 65536;
    if (size > (size_t)capacity)
        size = (size_t)capacity;
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(fds[1], data + written, size - written);
        if (n <= 0)
            abort();
        written += (size_t)n;
    }
    close(fds[1]);

    size_t consumed = 0;
    while (cli_recv_frame(fds[0], &frame) == 0) {
        if (frame.magic != CLI_FRAME_MAGIC || frame.version != CLI_FRAME_VERSION ||
            frame.length > CLI_FRAME_MAX_PAYLOAD || frame.payload[frame.length] != '\0')
            abort();
        consumed += CLI_FRAME_HEADER_SIZE + frame.length;
        if (consumed > size)
            abort();
        if (frame.length > 0 && memcmp(frame.payload, data + consumed - frame.length, frame.length) != 0)
            abort();
    }
    close(fds[0]);
    return 0;
}
