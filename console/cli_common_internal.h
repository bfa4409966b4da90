/*
 * Functions that the units of the library share but do not export; the console tool reaches
 * them through the library's static build. The library is built with hidden visibility, so
 * nothing here leaves libconsolet.
 */
#ifndef CLI_COMMON_INTERNAL_H
#define CLI_COMMON_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "consolet.h"

/* The one write loop that every writer of the library and the console tool uses: writes all
 * `length` bytes of `data` to fd with write(), going on after EINTR and after short writes.
 * It stops at the first other failure; on a non-blocking descriptor that is EAGAIN (or
 * EWOULDBLOCK) once the descriptor takes no more for now. *written (may be NULL) gets the
 * number of bytes that went, in every case. Returns 0 when all went, else -1 with errno set
 * (EINVAL for NULL data with a non-zero length, EIO for a write that took nothing without an
 * error). */
int cli_write_exact(int fd, const void *data, size_t length, size_t *written);

/* Parses a number text as the parameter functions accept it into 64 bits (a minus sign
 * negates modulo 2^64). Returns 0 with *value set, or -1 leaving *value alone. */
int cli_parse_number(const char *text, uint64_t *value);

/* The frame header on the wire. Encoding writes the 20 bytes (magic and version included) in
 * network byte order; decoding reads them into host-order fields and checks nothing;
 * cli_frame_header_valid() returns 1 for a header a receiver may take (right magic and
 * version, a payload within CLI_FRAME_MAX_PAYLOAD), else 0. The console tool, which frames on
 * non-blocking sockets of its own, uses the same three. */
void cli_frame_encode_header(unsigned char out[CLI_FRAME_HEADER_SIZE], uint16_t type,
                             uint32_t seq, uint32_t agent_id, uint32_t length);
void cli_frame_decode_header(const unsigned char in[CLI_FRAME_HEADER_SIZE],
                             cli_frame_header *header);
int cli_frame_header_valid(const cli_frame_header *header);

/* Sends one frame as cli_send_frame() does, but on a socket only and within `limit_ms`
 * milliseconds for the whole frame: a peer that stops reading cannot hold the caller longer.
 * A limit of 0 sends only what the socket takes at once. Returns 0, or -1 for the arguments
 * that cli_send_frame() refuses (nothing written), a failed send, or the limit passing first;
 * after -1 part of the frame may have gone out, so the caller ends the connection. */
int cli_send_frame_within(int fd, uint16_t type, uint32_t seq, uint32_t agent_id,
                          const void *data, uint32_t length, uint32_t limit_ms);

#endif /* CLI_COMMON_INTERNAL_H */
