/*
 * consolet.h - the debug console library.
 *
 * A host process starts an agent thread with consolet_init(); the agent connects to a console
 * listening on 127.0.0.1:7002, announces itself and runs the command lines the console sends
 * against the handlers the host registered, streaming their output back and ending each
 * command with its status (CLI_STATUS_*, from the handler's result). The same library
 * holds the console side of the frame transport and the parsing and output helpers that
 * handlers use.
 *
 * Conventions: every function that reports success returns 0 for success and -1 for failure,
 * with no further detail. Absent (NULL) pointer arguments give the failure result or no effect.
 * Nothing is allocated on the heap and nothing is printed, except that cli_print() and
 * cli_print_buffer() write to standard error when called outside a command.
 */
#ifndef CONSOLET_H
#define CONSOLET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(CONSOLET_BUILDING)
#define CONSOLET_API __attribute__((visibility("default")))
#else
#define CONSOLET_API
#endif

#if defined(__GNUC__) || defined(__clang__)
#define CONSOLET_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define CONSOLET_PRINTF(fmt_index, first_arg)
#endif

/* ---- constants ---------------------------------------------------------------------------- */

#define CLI_FRAME_MAGIC 0x4B54524Du       /* "KTRM" on the wire */
#define CLI_FRAME_VERSION 1
#define CLI_FRAME_MAX_PAYLOAD 65536       /* 65536 is allowed, 65537 is not */
#define CLI_FRAME_HEADER_SIZE 20          /* bytes of a header on the wire */

#define CLI_MSG_HELLO 2                   /* agent -> console: payload is the agent name */
#define CLI_MSG_ACCEPT 3                  /* console -> agent */
#define CLI_MSG_EXEC 4                    /* console -> agent: payload is a command line */
#define CLI_MSG_OUTPUT 5                  /* agent -> console: output bytes */
#define CLI_MSG_DONE 6                    /* agent -> console: end of one command and its
                                           * status (see below) */
#define CLI_MSG_INPUT 7                   /* agent -> console: prompt of an input request */
#define CLI_MSG_INPUT_REPLY 8             /* console -> agent: the input line */
#define CLI_MSG_CLOSE 9                   /* either side: end of the connection */

/* The status of a command, carried by its done frame as a payload of 4 bytes, a big-endian
 * unsigned number. Agents built before the status existed send the done frame without payload;
 * a console takes that as CLI_STATUS_OK (it cannot know better). A console counts any status
 * other than CLI_STATUS_OK as a failure, values it does not know included, and reads only the
 * first 4 bytes of a longer payload (room for later additions); a payload of 1 to 3 bytes is
 * malformed and counts as a failure too. Consoles built before the status existed ignore the
 * payload, so either side may be the older one. The frame version stays 1. */
#define CLI_STATUS_OK 0                   /* the handler returned 0; also help, empty lines */
#define CLI_STATUS_FAILED 1               /* the handler returned something other than 0 */
#define CLI_STATUS_UNKNOWN_COMMAND 2      /* no command of that name is registered */
#define CLI_STATUS_BAD_LINE 3             /* the line could not be split: over 128 words */
#define CLI_STATUS_SIZE 4                 /* bytes of the status in a done frame */

#define CLI_CONSOLE_PORT 7002             /* the console listens on 127.0.0.1 at this port */
#define CLI_RECONNECT_DELAY_MS 1000
#define CLI_MAX_LINE 4095                 /* bytes of an exec line that are used */
#define CLI_MAX_ARGS 128                  /* words per command line */
#define CLI_MAX_COMMANDS 256              /* slots of the command table */
#define CLI_PRINT_BUF_SIZE 524288         /* buffered output of one command */

#define CLI_AGENT_NAME_SIZE 64            /* agent name: at most 63 characters and a NUL */
#define CLI_COMMAND_NAME_SIZE 20          /* command word: 2 to 19 characters and a NUL */
#define CLI_COMMAND_DESC_SIZE 64          /* description: at most 63 characters and a NUL */
#define CLI_OPTION_ERRMSG_SIZE 80         /* error text of the option scanner */

/* ---- records ------------------------------------------------------------------------------ */

/* A frame header as it travels: 20 bytes, each field big-endian, no gaps. */
typedef struct cli_frame_header {
    uint32_t magic;
    uint16_t version;
    uint16_t type;
    uint32_t seq;
    uint32_t agent_id;
    uint32_t length;
} cli_frame_header;

/* A received frame: header fields in host byte order, then the payload. After a successful
 * cli_recv_frame() the payload is followed by a NUL, so a text payload is a C string. */
typedef struct cli_frame {
    uint32_t magic;
    uint16_t version;
    uint16_t type;
    uint32_t seq;
    uint32_t agent_id;
    uint32_t length;
    char payload[CLI_FRAME_MAX_PAYLOAD + 1];
} cli_frame;

typedef struct cli_command cli_command;

/* A command as the host describes it. The library keeps its own copy in its table. */
struct cli_command {
    char name[CLI_COMMAND_NAME_SIZE];         /* letters, digits and '_' only */
    char description[CLI_COMMAND_DESC_SIZE];  /* one line for the help listing */
    int (*handler)(int argc, char **argv);    /* required; returns 0 when the command did its
                                               * work, anything else when it failed (the
                                               * console then reports CLI_STATUS_FAILED and
                                               * `consolet --exec` exits 1) */
    void (*usage)(cli_command *command, int flags); /* optional; see cli_show_usage_and_error */
};

/* One slot of the agent's command table; a free slot is all zero. */
typedef struct cli_command_slot {
    int32_t in_use;
    cli_command command;
} cli_command_slot;

/* The output state of one running command (lives on the agent thread's stack). */
typedef struct cli_print_ctx {
    uint32_t seq;                  /* request number of the exec frame */
    uint32_t agent_id;
    cli_command *command;          /* the running command, NULL for help and unknown words */
    char buf[CLI_PRINT_BUF_SIZE];  /* buffered output */
    uint64_t used;                 /* bytes held in buf */
} cli_print_ctx;

/* The words of a command line, pointing into the line that was split. */
typedef struct cli_args {
    int argc;
    char *argv[CLI_MAX_ARGS];
} cli_args;

/* State of the option scanner, owned by the caller. Zero it (or set optind to 0 or 1) before
 * the first cli_get_option() call. */
typedef struct cli_option_state {
    char *optarg;                  /* argument of the option, or the non-option word */
    int optind;                    /* next word to examine; 0 or less counts as 1 */
    char optopt;                   /* option character of the last error, else 0 */
    char errmsg[CLI_OPTION_ERRMSG_SIZE];  /* text of the last error, else empty */
} cli_option_state;

/* ---- frame transport ---------------------------------------------------------------------- */

/* Opens a listening IPv4 socket on 127.0.0.1:port (SO_REUSEADDR, backlog 64).
 * Returns the descriptor, or -1 when the socket cannot be created, bound or put to listen. */
CONSOLET_API int cli_open_server(uint16_t port);

/* Connects a blocking IPv4 stream socket to 127.0.0.1:port.
 * Returns the connected descriptor, or -1 (nothing stays open). */
CONSOLET_API int cli_connect_server(uint16_t port);

/* Sends one frame: a 20-byte header, then `length` bytes of `data`. Returns 0, or -1 when
 * `length` exceeds 65536, when `length` is non-zero and `data` is NULL (nothing is written in
 * either case), or when a write fails. Callers sharing a descriptor serialise whole calls. */
CONSOLET_API int cli_send_frame(int fd, uint16_t type, uint32_t seq, uint32_t agent_id,
                                const void *data, uint32_t length);

/* Sends a NUL-terminated text (NULL counts as empty) as one frame, cut to 65536 bytes.
 * Returns what cli_send_frame() returns. */
CONSOLET_API int cli_send_text(int fd, uint16_t type, uint32_t seq, uint32_t agent_id,
                               const char *text);

/* Receives one frame into *frame. Returns 0, or -1 when frame is NULL, the stream ends or
 * fails, or the header has a wrong magic, a version other than 1 or a length above 65536.
 * After -1 the position in the stream is undefined: end the connection. */
CONSOLET_API int cli_recv_frame(int fd, cli_frame *frame);

/* Sleeps `ms` milliseconds; interrupting signals do not shorten the sleep. */
CONSOLET_API void cli_sleep_ms(uint32_t ms);

/* ---- agent lifecycle and command registry ------------------------------------------------- */

/* Starts the agent thread with a non-zero id and a name (cut to 63 characters).
 * Returns 0 when started or already running (then id and name are ignored), -1 for id 0,
 * a NULL name, or a thread that cannot be created. Sets SIGPIPE to ignored. */
CONSOLET_API int consolet_init(int id, const char *name);

/* Stops the agent started with this id: sends a close frame (when the socket takes it at
 * once) and shuts the connection down. Does not wait for the agent thread; returns within
 * about the agent's 5 s send limit whatever the console does. Always returns 0. */
CONSOLET_API int consolet_destroy(int id);

/* Has no effect. */
CONSOLET_API void consolet_sync_status(void);

/* Copies *command into the lowest free table slot. Returns 0, or -1 for a NULL record, a NULL
 * handler, an invalid or reserved name (help, ls, quit, exit, attach), a name already
 * registered, or a full table. */
CONSOLET_API int cli_register_command(const cli_command *command);

/* Frees the slot registered under command->name, if any. */
CONSOLET_API void cli_unregister_command(const cli_command *command);

/* ---- argument and option parsing ---------------------------------------------------------- */

/* Splits `line` in place into words (white space separates; quotes and backslashes as in a
 * shell). Returns 0, or -1 for a NULL argument or more than 128 words (argc then is 128). */
CONSOLET_API int cli_split_args(char *line, cli_args *args);

/* Lower-cases `text` in place under the current locale; NULL is left alone. */
CONSOLET_API void cli_lower(char *text);

/* Parses an unsigned number (decimal, 0x hex or 0 octal; leading white space and a sign
 * allowed, nothing after the digits). Returns 0 with *value set, or -1 (for values above
 * 4294967295 too), leaving *value alone. */
CONSOLET_API int cli_parse_u32(const char *text, uint32_t *value);

/* Returns the port in `text` when it parses and lies in 1..65535, otherwise `fallback`. */
CONSOLET_API uint16_t cli_parse_port_arg(const char *text, uint16_t fallback);

/* As cli_parse_u32() for 64 bits; a minus sign negates modulo 2^64. Returns 0 or -1. */
CONSOLET_API int cli_get_param_u64(const char *text, uint64_t *value);

/* Accepts exactly the texts cli_parse_u32() accepts. Returns 0 or -1. */
CONSOLET_API int cli_get_param_u32(const char *text, uint32_t *value);

/* Parses a 64-bit number as cli_get_param_u64() and stores it as an address. Returns 0 or -1. */
CONSOLET_API int cli_get_param_pointer(const char *text, void **value);

/* Scans the next word of argv[1..argc-1]. Returns the option character, 63 ('?') for an
 * unknown option or a missing argument (optopt and errmsg filled), 1 for a non-option word
 * (in optarg), or -1 at the end or for a NULL argv, option string or state. */
CONSOLET_API int cli_get_option(int argc, char **argv, const char *options,
                                cli_option_state *state);

/* Adds the lower-case letter c (a..z) to *mask; anything else, or a NULL mask, is ignored. */
CONSOLET_API void cli_set_option(uint32_t *mask, int c);

/* Returns 1 when c is a lower-case letter whose bit is set in mask, otherwise 0. */
CONSOLET_API int cli_test_option(uint32_t mask, int c);

/* ---- handler output and input ------------------------------------------------------------- */

/* Sends the formatted text (cut to 65535 bytes) at once, after the buffered output.
 * Outside a command writes it to standard error instead. */
CONSOLET_API void cli_print(const char *format, ...) CONSOLET_PRINTF(1, 2);

/* Appends the formatted text (cut to 8191 bytes) to the command's output buffer.
 * Outside a command writes it to standard error instead. */
CONSOLET_API void cli_print_buffer(const char *format, ...) CONSOLET_PRINTF(1, 2);

/* Sends `length` raw bytes at once, after the buffered output. Does nothing outside a command. */
CONSOLET_API void cli_send_buffer(const void *data, uint32_t length);

/* Asks the console for a line (prompt ":" when NULL) and stores at most size-1 bytes of the
 * reply and a NUL in buf. Returns 0, or -1 for a NULL buf, size 0, a call outside a command,
 * or a connection that fails before the reply; a failed receive (a frame with a bad header,
 * say) also ends the connection. Waits without a timeout. */
CONSOLET_API int cli_get_input(const char *prompt, char *buf, uint32_t size);

/* Appends the formatted message (cut to 1023 bytes, ending in a newline) to the command's
 * output, then calls the running command's usage function, if any. Outside a command the
 * message is dropped. */
CONSOLET_API void cli_show_usage_and_error(const char *format, ...) CONSOLET_PRINTF(1, 2);

/* Prints a hex dump of `length` bytes, 16 per line, through cli_print_buffer(). */
CONSOLET_API void cli_print_memory(const void *data, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* CONSOLET_H */
