/*
 * cli_common.c - the write loop, frames, sockets, sleeping, splitting of command lines and
 * number parsing.
 *
 * Everything here works only on what the caller passes: no global state, no heap, no output.
 * The agent (consolet.c) and the console tool both build on these pieces.
 */
#define _POSIX_C_SOURCE 200809L

#include "consolet.h"
#include "cli_common_internal.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* ---- exact reads and writes --------------------------------------------------------------- */

/* Returns 0 once all `size` bytes arrived, -1 on end of stream or an error other than EINTR. */
static int cli_read_exact(int fd, void *buf, size_t size)
{
    unsigned char *at = buf;
    while (size > 0) {
        ssize_t got = read(fd, at, size);
        if (got == 0)
            return -1;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        at += got;
        size -= (size_t)got;
    }
    return 0;
}

/* The one write loop of the library and the tool. Writes with write(), or with send() and
 * these flags when send_flags is not 0; goes on after EINTR and after short writes; stops at
 * the first other failure, EAGAIN included (a non-blocking descriptor that takes no more now).
 * *written (may be NULL) gets the bytes that went. Returns 0 when all went, else -1 with errno
 * set by the failing call (EIO for a call that wrote nothing and reported no error). */
static int write_loop(int fd, const void *data, size_t length, int send_flags, size_t *written)
{
    const unsigned char *at = data;
    size_t left = length;
    int result = 0;
    while (left > 0) {
        ssize_t put = send_flags != 0 ? send(fd, at, left, send_flags) : write(fd, at, left);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = EIO;
            result = -1;
            break;
        }
        at += put;
        left -= (size_t)put;
    }
    if (written != NULL)
        *written = length - left;
    return result;
}

int cli_write_exact(int fd, const void *data, size_t length, size_t *written)
{
    if (data == NULL && length > 0) {
        if (written != NULL)
            *written = 0;
        errno = EINVAL;
        return -1;
    }
    return write_loop(fd, data, length, 0, written);
}

/* Milliseconds on the monotonic clock. */
static int64_t monotonic_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Sends `len` bytes on a socket before the monotonic time `deadline_ms`, without ever blocking
 * in send() itself: a blocking write into a full socket buffer would wait for the peer with no
 * end. Returns 0 once all bytes were queued, -1 on an error or when the deadline passes first
 * (part of the bytes may then be gone). */
static int send_all_until(int fd, const void *data, size_t len, int64_t deadline_ms)
{
    const unsigned char *at = data;
    for (;;) {
        size_t put;
        int rc = write_loop(fd, at, len, MSG_DONTWAIT | MSG_NOSIGNAL, &put);
        at += put;
        len -= put;
        if (rc == 0)
            return 0;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        for (;;) {
            int64_t left = deadline_ms - monotonic_ms();
            if (left <= 0)
                return -1;
            struct pollfd writable = {.fd = fd, .events = POLLOUT};
            int ready = poll(&writable, 1, left > 60000 ? 60000 : (int)left);
            if (ready > 0)
                break;  /* room, or an error that the next send() reports */
            if (ready < 0 && errno != EINTR)
                return -1;
        }
    }
}

/* ---- sockets ------------------------------------------------------------------------------ */

static struct sockaddr_in loopback_address(uint16_t port)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int cli_open_server(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = loopback_address(port);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int cli_connect_server(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in addr = loopback_address(port);
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* ---- frames ------------------------------------------------------------------------------- */

static void put_be16(unsigned char *at, uint16_t value)
{
    at[0] = (unsigned char)(value >> 8);
    at[1] = (unsigned char)value;
}

static void put_be32(unsigned char *at, uint32_t value)
{
    at[0] = (unsigned char)(value >> 24);
    at[1] = (unsigned char)(value >> 16);
    at[2] = (unsigned char)(value >> 8);
    at[3] = (unsigned char)value;
}

static uint16_t get_be16(const unsigned char *at)
{
    return (uint16_t)((at[0] << 8) | at[1]);
}

static uint32_t get_be32(const unsigned char *at)
{
    return ((uint32_t)at[0] << 24) | ((uint32_t)at[1] << 16) | ((uint32_t)at[2] << 8) | at[3];
}

void cli_frame_encode_header(unsigned char out[CLI_FRAME_HEADER_SIZE], uint16_t type,
                             uint32_t seq, uint32_t agent_id, uint32_t length)
{
    put_be32(out + 0, CLI_FRAME_MAGIC);
    put_be16(out + 4, CLI_FRAME_VERSION);
    put_be16(out + 6, type);
    put_be32(out + 8, seq);
    put_be32(out + 12, agent_id);
    put_be32(out + 16, length);
}

void cli_frame_decode_header(const unsigned char in[CLI_FRAME_HEADER_SIZE],
                             cli_frame_header *header)
{
    header->magic = get_be32(in + 0);
    header->version = get_be16(in + 4);
    header->type = get_be16(in + 6);
    header->seq = get_be32(in + 8);
    header->agent_id = get_be32(in + 12);
    header->length = get_be32(in + 16);
}

int cli_frame_header_valid(const cli_frame_header *header)
{
    return header->magic == CLI_FRAME_MAGIC && header->version == CLI_FRAME_VERSION &&
           header->length <= CLI_FRAME_MAX_PAYLOAD;
}

int cli_send_frame(int fd, uint16_t type, uint32_t seq, uint32_t agent_id, const void *data,
                   uint32_t length)
{
    /* The header always announces `length` bytes, so a frame whose payload is missing would
     * desynchronise the peer: refuse it before anything reaches the stream. */
    if (length > CLI_FRAME_MAX_PAYLOAD || (length > 0 && data == NULL))
        return -1;
    unsigned char header[CLI_FRAME_HEADER_SIZE];
    cli_frame_encode_header(header, type, seq, agent_id, length);
    if (cli_write_exact(fd, header, sizeof header, NULL) != 0)
        return -1;
    if (length > 0)
        return cli_write_exact(fd, data, length, NULL);
    return 0;
}

int cli_send_frame_within(int fd, uint16_t type, uint32_t seq, uint32_t agent_id,
                          const void *data, uint32_t length, uint32_t limit_ms)
{
    if (length > CLI_FRAME_MAX_PAYLOAD || (length > 0 && data == NULL))
        return -1;
    int64_t deadline = monotonic_ms() + limit_ms;
    unsigned char header[CLI_FRAME_HEADER_SIZE];
    cli_frame_encode_header(header, type, seq, agent_id, length);
    if (send_all_until(fd, header, sizeof header, deadline) != 0)
        return -1;
    if (length > 0)
        return send_all_until(fd, data, length, deadline);
    return 0;
}

int cli_send_text(int fd, uint16_t type, uint32_t seq, uint32_t agent_id, const char *text)
{
    if (text == NULL)
        text = "";
    size_t length = strnlen(text, CLI_FRAME_MAX_PAYLOAD);
    return cli_send_frame(fd, type, seq, agent_id, text, (uint32_t)length);
}

int cli_recv_frame(int fd, cli_frame *frame)
{
    if (frame == NULL)
        return -1;
    unsigned char header[CLI_FRAME_HEADER_SIZE];
    if (cli_read_exact(fd, header, sizeof header) != 0)
        return -1;
    cli_frame_header fields;
    cli_frame_decode_header(header, &fields);
    frame->magic = fields.magic;
    frame->version = fields.version;
    frame->type = fields.type;
    frame->seq = fields.seq;
    frame->agent_id = fields.agent_id;
    frame->length = fields.length;
    if (!cli_frame_header_valid(&fields))
        return -1;
    if (frame->length > 0 && cli_read_exact(fd, frame->payload, frame->length) != 0)
        return -1;
    frame->payload[frame->length] = '\0';
    return 0;
}

/* ---- sleep -------------------------------------------------------------------------------- */

void cli_sleep_ms(uint32_t ms)
{
    struct timespec left = {.tv_sec = ms / 1000, .tv_nsec = (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* ---- splitting and lower-casing ----------------------------------------------------------- */

static int is_space(char c)
{
    return isspace((unsigned char)c) != 0;
}

static char *skip_space(char *at)
{
    while (*at != '\0' && is_space(*at))
        at++;
    return at;
}

int cli_split_args(char *line, cli_args *args)
{
    if (line == NULL || args == NULL)
        return -1;
    args->argc = 0;
    char *read_at = skip_space(line);
    while (*read_at != '\0') {
        if (args->argc == CLI_MAX_ARGS)
            return -1;
        args->argv[args->argc++] = read_at;
        char *write_at = read_at;
        char quote = '\0';
        while (*read_at != '\0') {
            char c = *read_at;
            if (c == '\\' && read_at[1] != '\0') {
                *write_at++ = read_at[1];
                read_at += 2;
            } else if (quote != '\0') {
                if (c != quote)
                    *write_at++ = c;
                else
                    quote = '\0';
                read_at++;
            } else if (c == '\'' || c == '"') {
                quote = c;
                read_at++;
            } else if (is_space(c)) {
                read_at++;
                break;
            } else {
                *write_at++ = c;
                read_at++;
            }
        }
        /* The terminator may land on the white space just consumed, never beyond it. */
        *write_at = '\0';
        read_at = skip_space(read_at);
    }
    return 0;
}

void cli_lower(char *text)
{
    if (text == NULL)
        return;
    for (; *text != '\0'; text++)
        *text = (char)tolower((unsigned char)*text);
}

/* ---- numbers ------------------------------------------------------------------------------ */

static int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

int cli_parse_number(const char *text, uint64_t *value)
{
    if (text == NULL || value == NULL)
        return -1;
    const char *at = text;
    while (*at != '\0' && is_space(*at))
        at++;
    int negative = 0;
    if (*at == '+' || *at == '-') {
        negative = *at == '-';
        at++;
    }
    unsigned base = 10;
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X') && digit_value(at[2]) < 16) {
        base = 16;
        at += 2;
    } else if (at[0] == '0') {
        base = 8;
    }
    if (*at == '\0')
        return -1;
    uint64_t result = 0;
    for (; *at != '\0'; at++) {
        unsigned digit = (unsigned)digit_value(*at);
        if (digit >= base)
            return -1;
        if (result > (UINT64_MAX - digit) / base)
            return -1;
        result = result * base + digit;
    }
    *value = negative ? (uint64_t)0 - result : result;
    return 0;
}

int cli_parse_u32(const char *text, uint32_t *value)
{
    uint64_t wide;
    if (value == NULL || cli_parse_number(text, &wide) != 0 || wide > UINT32_MAX)
        return -1;
    *value = (uint32_t)wide;
    return 0;
}

uint16_t cli_parse_port_arg(const char *text, uint16_t fallback)
{
    uint32_t port;
    if (cli_parse_u32(text, &port) != 0 || port < 1 || port > 65535)
        return fallback;
    return (uint16_t)port;
}
