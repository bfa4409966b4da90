/*
 * console_tool.h - pieces of the console program `consolet` that its units share.
 *
 * agents.c      the connections of the agents: accepting, owner check, frame decoding and
 *               the outgoing queues; it reports what happens through the callbacks it is
 *               given (agents_events).
 * peer_owner.c  which process holds the other end of a loopback connection (its owner, the
 *               user, comes from the library's socket-table reader, socket_table.h).
 * terminal.c    line editing and history for a person at a terminal, and a plain line
 *               reader for scripts and pipes.
 * main.c        options, the console's own words, the request in flight and the event loop.
 */
#ifndef CONSOLE_TOOL_H
#define CONSOLE_TOOL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "consolet.h"

/* At most this many agents at once; a further connection is refused with a message. */
#define TOOL_MAX_AGENTS 64
/* Bytes the console may have queued for one agent that does not read them. */
#define TOOL_OUT_LIMIT (1u << 20)
/* Frames decoded from one agent per wake-up, so that a flood cannot starve the others. */
#define TOOL_FRAMES_PER_WAKEUP 16

typedef struct agent {
    int fd;                           /* -1: the slot is free */
    unsigned serial;                  /* unique per connection for the life of the console */
    int greeted;                      /* hello received and answered */
    uint32_t id;
    char name[CLI_AGENT_NAME_SIZE];
    time_t since;
    uint16_t peer_port;
    pid_t pid;                        /* the agent's process, 0 when it could not be found */
    uint32_t abandoned_seq;           /* the latest command given up with Ctrl-C, still running
                                       * on the agent until its done frame; 0: none */
    unsigned char *in;                /* header and payload of the frame being received */
    size_t in_have;
    unsigned char *out;               /* frames waiting to be written */
    size_t out_len;
    size_t out_cap;
} agent;

/* ---- agents.c ---- */

/* A done frame whose status payload is cut short (1 to 3 bytes). */
#define TOOL_STATUS_MALFORMED UINT32_MAX

/* What agents.c reports, as it happens. Every member is required. The agent passed is valid
 * during the call only; in `left` its id, name, number and pid can still be shown. */
typedef struct agents_events {
    void (*joined)(agent *a);
    /* `why` is NULL when the agent closed the connection itself. */
    void (*left)(agent *a, const char *why);
    void (*refused)(const char *why);
    void (*output)(agent *a, uint32_t seq, const unsigned char *data, size_t length);
    /* `status` is the command's CLI_STATUS_* (CLI_STATUS_OK from an agent that sends none),
     * or TOOL_STATUS_MALFORMED. */
    void (*done)(agent *a, uint32_t seq, uint32_t status);
    void (*input)(agent *a, uint32_t seq, const char *prompt);
} agents_events;

/* Takes the listening socket (non-blocking) and its port; `events` is copied. */
void agents_init(int listen_fd, uint16_t listen_port, const agents_events *events);
agent *agents_slot(int index);        /* index 0..TOOL_MAX_AGENTS-1; NULL when free */
agent *agents_by_serial(unsigned serial);
int agents_count_greeted(void);
void agents_accept(void);
/* Reads what the agent sent, at most TOOL_FRAMES_PER_WAKEUP frames. */
void agents_read(agent *a);
/* Writes queued frames as far as the socket takes them. */
void agents_flush(agent *a);
/* Queues one frame; an agent that lets its queue pass TOOL_OUT_LIMIT is dropped. Returns 0,
 * or -1 when the agent was dropped. */
int agents_send(agent *a, uint16_t type, uint32_t seq, const void *data, size_t length);
/* Ends the connection; `why` (may be NULL) is reported through events.left. */
void agents_drop(agent *a, const char *why);
/* Sends a close frame to every agent, gives each a short moment to take it, closes all. */
void agents_close_all(void);

/* ---- peer_owner.c ---- */

/* The process that holds the socket with this inode open, from the descriptors listed under
 * /proc (only processes this user may look into). Returns the lowest such pid, or 0. */
pid_t socket_owner_pid(unsigned long inode);

/* ---- terminal.c ---- */

/* A person at a terminal: libedit in callback mode. */
void term_open(const char *history_path);
void term_close(void);
/* Shows `prompt` and starts reading a line; `is_command` lines go to the history. */
void term_read_line(const char *prompt, int is_command);
/* Stops reading (the terminal goes back to its normal mode, e.g. while a command runs). */
void term_stop_reading(void);
int term_is_reading(void);
/* Feeds the terminal's pending input to libedit. Returns 1 when a line is complete, with
 * *line set (a malloc'd text the caller frees, NULL at end of input), else 0. */
int term_feed(char **line);
/* Prints a line of the console's own while a prompt may be showing, and redraws the prompt. */
void term_message(const char *text);
/* Changes the prompt of the line being read, keeping what was typed. */
void term_set_prompt(const char *prompt);
/* Takes the terminal's new size into account. */
void term_resize(void);
/* Throws away the line being edited and starts a fresh prompt (Ctrl-C at the prompt). */
void term_cancel_line(void);

/* Scripts and pipes: lines from a descriptor, read without blocking. */
typedef struct line_reader {
    int fd;
    int eof;
    int overlong;                     /* the current line passed the buffer; it is skipped */
    size_t have;
    char buf[CLI_FRAME_MAX_PAYLOAD + 2];
} line_reader;

void line_reader_init(line_reader *r, int fd);
/* Reads what is available. Returns -1 at end of input (after the last line was taken), 0
 * otherwise. */
int line_reader_fill(line_reader *r);
/* Takes the next complete line (without its newline) into line and length, pointing into the
 * reader's buffer and valid until the next call. Returns 1 for a line, 2 for a line that was
 * longer than the buffer (reported once, its text dropped), 0 when no line is complete. A last
 * line without a newline is complete at end of input. */
int line_reader_next(line_reader *r, char **line, size_t *length);

#endif /* CONSOLE_TOOL_H */
