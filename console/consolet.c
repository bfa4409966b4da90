/*
 * consolet.c - the console agent: its thread and connection loop, the command registry,
 * command execution with its print buffer, the output and input functions for handlers, the
 * option scanner, the option-letter set and the parameter parsers.
 *
 * All state is the static record g_agent and the thread-local g_ctx. One mutex guards the
 * record and serialises every frame written on the console connection; it is never held while
 * a handler runs, and it is not recursive, so nothing below takes it twice.
 */
#define _POSIX_C_SOURCE 200809L

#include "consolet.h"
#include "cli_common_internal.h"
#include "socket_table.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* ---- agent state -------------------------------------------------------------------------- */

/* How long one frame may take to leave while the agent holds its mutex. A console that stops
 * reading (suspended, say) would otherwise block the agent in write() for good, and with it
 * every host thread that needs the mutex: consolet_destroy() and the registry calls. After
 * this limit the agent drops that connection and connects again later. */
#define AGENT_SEND_LIMIT_MS 5000

static struct {
    int sock;                      /* current console connection, -1 when there is none */
    int32_t id;
    char name[CLI_AGENT_NAME_SIZE];
    atomic_int running;            /* written under lock, read without it by the agent thread */
    int thread_alive;
    pthread_t thread;
    pthread_mutex_t lock;
    /* Signalled (under lock) by every start and stop, so that an agent thread pausing before
     * its next connect attempt ends at once instead of after the pause. Set up by wake_once. */
    pthread_cond_t wake;
    cli_command_slot commands[CLI_MAX_COMMANDS];
    /* Each start gets a new generation. An agent thread from an earlier start (still finishing
     * a pause or a handler after a stop) sees that its generation is no longer current, leaves
     * its loop and never touches the connection of the newer thread. */
    atomic_uint generation;
} g_agent = {.sock = -1, .lock = PTHREAD_MUTEX_INITIALIZER};

static pthread_once_t wake_once = PTHREAD_ONCE_INIT;

/* The print context of the command that this thread is executing; set only on the agent
 * thread, for the duration of one command. */
static _Thread_local cli_print_ctx *g_ctx;

/* The generation that this thread serves as agent thread; 0 on every other thread. */
static _Thread_local unsigned g_thread_generation;

static const char *const reserved[] = {"help", "ls", "quit", "exit", "attach"};

static void agent_lock(void)
{
    pthread_mutex_lock(&g_agent.lock);
}

static void agent_unlock(void)
{
    pthread_mutex_unlock(&g_agent.lock);
}

static int generation_is_current(unsigned generation)
{
    return generation == atomic_load(&g_agent.generation);
}

static int agent_should_run(unsigned generation)
{
    return atomic_load(&g_agent.running) == 1 && generation_is_current(generation);
}

/* The pause waits on the monotonic clock: a change of the wall clock must not stretch it. */
static void init_wake(void)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_agent.wake, &attr);
    pthread_condattr_destroy(&attr);
}

/* Ends the current connection for every sender: called with the mutex held, after a failure
 * that leaves the stream at an unknown position. The descriptor stays with the agent thread,
 * the only closer of its connection; the shutdown makes the console see the end now and the
 * agent thread's pending receive fail. */
static void drop_connection_locked(void)
{
    if (g_agent.sock == -1)
        return;
    shutdown(g_agent.sock, SHUT_RDWR);
    g_agent.sock = -1;
}

/* Whether fd is still the current connection of this generation: a failed send or input
 * wait, or a stop, may have dropped it while the agent thread was busy. */
static int connection_is_current(int fd, unsigned generation)
{
    agent_lock();
    int current = g_agent.sock == fd && generation_is_current(generation);
    agent_unlock();
    return current;
}

/* ---- locked send path --------------------------------------------------------------------- */

/* Sends one frame on the current connection under the mutex, within AGENT_SEND_LIMIT_MS.
 * Returns 0, or -1 when there is no connection, the caller's agent generation has been
 * replaced by a newer start, or the send fails or runs out of time; a failed send drops the
 * connection, since part of the frame may have gone out. */
static int agent_send(uint16_t type, uint32_t seq, const void *data, uint32_t length)
{
    int result = -1;
    agent_lock();
    if (g_agent.sock != -1 && generation_is_current(g_thread_generation)) {
        result = cli_send_frame_within(g_agent.sock, type, seq, (uint32_t)g_agent.id, data,
                                       length, AGENT_SEND_LIMIT_MS);
        if (result != 0)
            drop_connection_locked();
    }
    agent_unlock();
    return result;
}

/* Sends a text (NULL counts as empty) as consecutive frames of at most 65536 bytes; an empty
 * text is one frame without payload. Returns 0, or -1 at the first failed frame. */
static int agent_send_text(uint16_t type, uint32_t seq, const char *text)
{
    if (text == NULL)
        text = "";
    size_t left = strlen(text);
    if (left == 0)
        return agent_send(type, seq, NULL, 0);
    while (left > 0) {
        uint32_t chunk = left > CLI_FRAME_MAX_PAYLOAD ? CLI_FRAME_MAX_PAYLOAD : (uint32_t)left;
        if (agent_send(type, seq, text, chunk) != 0)
            return -1;
        text += chunk;
        left -= chunk;
    }
    return 0;
}

/* Sends `length` bytes as consecutive output frames of at most 65536 bytes; stops silently at
 * the first failure. */
static void send_output(uint32_t seq, const char *data, uint64_t length)
{
    while (length > 0) {
        uint32_t chunk = length > CLI_FRAME_MAX_PAYLOAD ? CLI_FRAME_MAX_PAYLOAD : (uint32_t)length;
        if (agent_send(CLI_MSG_OUTPUT, seq, data, chunk) != 0)
            return;
        data += chunk;
        length -= chunk;
    }
}

/* ---- print buffer ------------------------------------------------------------------------- */

static void flush_print_buffer(cli_print_ctx *ctx)
{
    if (ctx == NULL || ctx->used == 0)
        return;
    send_output(ctx->seq, ctx->buf, ctx->used);
    ctx->used = 0;
}

static void append_print_buffer(cli_print_ctx *ctx, const char *data, size_t n)
{
    if (ctx == NULL || data == NULL)
        return;
    while (n > 0) {
        if (ctx->used == CLI_PRINT_BUF_SIZE)
            flush_print_buffer(ctx);
        size_t room = (size_t)(CLI_PRINT_BUF_SIZE - ctx->used);
        size_t chunk = n < room ? n : room;
        memcpy(ctx->buf + ctx->used, data, chunk);
        ctx->used += chunk;
        data += chunk;
        n -= chunk;
    }
}

/* ---- command registry --------------------------------------------------------------------- */

static int command_name_valid(const char *name)
{
    if (name == NULL)
        return 0;
    size_t length = strnlen(name, CLI_COMMAND_NAME_SIZE);
    if (length < 2 || length > CLI_COMMAND_NAME_SIZE - 1)
        return 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)name[i];
        if (!isalnum(c) && c != '_')
            return 0;
    }
    for (size_t i = 0; i < sizeof reserved / sizeof reserved[0]; i++) {
        if (strcmp(name, reserved[i]) == 0)
            return 0;
    }
    return 1;
}

/* The first occupied slot named `name`, or -1. Called with the mutex held. A host record's
 * name may lack its NUL, hence the bounded compare; stored names always have one. */
static int find_command(const char *name)
{
    for (int i = 0; i < CLI_MAX_COMMANDS; i++) {
        const cli_command_slot *slot = &g_agent.commands[i];
        if (slot->in_use && strncmp(slot->command.name, name, CLI_COMMAND_NAME_SIZE) == 0)
            return i;
    }
    return -1;
}

/* The lowest free slot, or -1. Called with the mutex held. */
static int find_free_command(void)
{
    for (int i = 0; i < CLI_MAX_COMMANDS; i++) {
        if (!g_agent.commands[i].in_use)
            return i;
    }
    return -1;
}

int cli_register_command(const cli_command *command)
{
    if (command == NULL || command->handler == NULL || !command_name_valid(command->name))
        return -1;
    agent_lock();
    int result = -1;
    if (find_command(command->name) < 0) {
        int index = find_free_command();
        if (index >= 0) {
            cli_command_slot *slot = &g_agent.commands[index];
            memset(slot, 0, sizeof *slot);
            slot->in_use = 1;
            slot->command = *command;
            slot->command.name[CLI_COMMAND_NAME_SIZE - 1] = '\0';
            slot->command.description[CLI_COMMAND_DESC_SIZE - 1] = '\0';
            result = 0;
        }
    }
    agent_unlock();
    return result;
}

void cli_unregister_command(const cli_command *command)
{
    if (command == NULL)
        return;
    agent_lock();
    int index = find_command(command->name);
    if (index >= 0)
        memset(&g_agent.commands[index], 0, sizeof g_agent.commands[index]);
    agent_unlock();
}

/* ---- command execution -------------------------------------------------------------------- */

static void print_agent_help(cli_print_ctx *ctx)
{
    static const char heading[] = "<command>        <description>\n"
                                  " help            show help information\n";
    append_print_buffer(ctx, heading, sizeof heading - 1);

    /* Copy the listing out under the mutex and format it after releasing it: appending may
     * flush, and flushing sends under the same (non-recursive) mutex. */
    struct {
        char name[CLI_COMMAND_NAME_SIZE];
        char description[CLI_COMMAND_DESC_SIZE];
    } listing[CLI_MAX_COMMANDS];
    int count = 0;
    agent_lock();
    for (int i = 0; i < CLI_MAX_COMMANDS; i++) {
        const cli_command_slot *slot = &g_agent.commands[i];
        if (!slot->in_use)
            continue;
        memcpy(listing[count].name, slot->command.name, CLI_COMMAND_NAME_SIZE);
        memcpy(listing[count].description, slot->command.description, CLI_COMMAND_DESC_SIZE);
        count++;
    }
    agent_unlock();

    for (int i = 0; i < count; i++) {
        char line[160];
        int n = snprintf(line, sizeof line, " %-16s %s\n", listing[i].name,
                         listing[i].description);
        if (n > 0)
            append_print_buffer(ctx, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    }
}

/* Copies the record of the first slot named `word` into *copy. Returns 1 when found. The copy
 * keeps the handler and the record valid even if a host thread unregisters the command while
 * it runs; it is byte for byte the record as stored in the table at the lookup. */
static int lookup_command(const char *word, cli_command *copy)
{
    agent_lock();
    int index = find_command(word);
    if (index >= 0)
        *copy = g_agent.commands[index].command;
    agent_unlock();
    return index >= 0;
}

static void execute_command(const cli_frame *exec)
{
    char line[CLI_MAX_LINE + 1];
    size_t length = exec->length < CLI_MAX_LINE ? exec->length : CLI_MAX_LINE;
    memcpy(line, exec->payload, length);
    line[length] = '\0';

    /* Only the fields are cleared: bytes of buf beyond `used` are never read. */
    cli_print_ctx ctx;
    ctx.seq = exec->seq;
    agent_lock();
    ctx.agent_id = (uint32_t)g_agent.id;
    agent_unlock();
    ctx.command = NULL;
    ctx.used = 0;
    g_ctx = &ctx;

    cli_args args;
    cli_command command;
    uint32_t status = CLI_STATUS_OK;
    if (cli_split_args(line, &args) != 0) {
        status = CLI_STATUS_BAD_LINE;  /* nothing runs; the console says why */
    } else if (args.argc > 0) {
        const char *word = args.argv[0];
        if (strcmp(word, "help") == 0) {
            print_agent_help(&ctx);
        } else if (lookup_command(word, &command)) {
            ctx.command = &command;
            if (command.handler(args.argc, args.argv) != 0)
                status = CLI_STATUS_FAILED;
        } else {
            char text[128];
            int n = snprintf(text, sizeof text, "Unknown command: %s\nTry `help`.\n", word);
            if (n > 0)
                append_print_buffer(&ctx, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
            status = CLI_STATUS_UNKNOWN_COMMAND;
        }
    }

    flush_print_buffer(&ctx);
    unsigned char done[CLI_STATUS_SIZE] = {(unsigned char)(status >> 24),
                                           (unsigned char)(status >> 16),
                                           (unsigned char)(status >> 8), (unsigned char)status};
    (void)agent_send(CLI_MSG_DONE, exec->seq, done, sizeof done);
    g_ctx = NULL;
}

/* ---- peer check --------------------------------------------------------------------------- */

/* The console must run as our effective user or as root. Its socket's owner is read from the
 * kernel's socket table: the entry of the console's end of this connection (local address
 * 127.0.0.1:7002, remote address our local address; a connection not yet accepted shows as
 * SYN_RECV with the listener's owner), else the console's listening entry. Returns 0 when the
 * owner is our effective user or root, -1 when it is anyone else or cannot be found. */
static int peer_check(int fd)
{
    struct sockaddr_in ours;
    socklen_t ours_length = sizeof ours;
    if (getsockname(fd, (struct sockaddr *)&ours, &ours_length) != 0 ||
        ours.sin_family != AF_INET)
        return -1;
    cli_socket_key connection = {
        .local_addr = htonl(INADDR_LOOPBACK),
        .local_port = CLI_CONSOLE_PORT,
        .remote_addr = ours.sin_addr.s_addr,
        .remote_port = ntohs(ours.sin_port),
    };
    cli_socket_key listener = {
        .local_addr = htonl(INADDR_LOOPBACK),
        .local_port = CLI_CONSOLE_PORT,
        .state = CLI_TCP_LISTEN,
    };
    cli_socket_entry entry;
    if (cli_socket_find(&connection, &entry) != 0 && cli_socket_find(&listener, &entry) != 0)
        return -1;
    return entry.uid == (uint32_t)geteuid() || entry.uid == 0 ? 0 : -1;
}

/* ---- agent thread ------------------------------------------------------------------------- */

static int send_hello(int fd, unsigned generation)
{
    int result = -1;
    agent_lock();
    if (g_agent.sock == fd && generation_is_current(generation)) {
        result = cli_send_frame_within(fd, CLI_MSG_HELLO, 0, (uint32_t)g_agent.id, g_agent.name,
                                       (uint32_t)strlen(g_agent.name), AGENT_SEND_LIMIT_MS);
        if (result != 0)
            drop_connection_locked();
    }
    agent_unlock();
    return result;
}

/* Waits CLI_RECONNECT_DELAY_MS before the next connect attempt, or less when a stop or a newer
 * start ends this generation meanwhile. */
static void agent_pause(unsigned generation)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += CLI_RECONNECT_DELAY_MS / 1000;
    until.tv_nsec += (long)(CLI_RECONNECT_DELAY_MS % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    agent_lock();
    while (agent_should_run(generation)) {
        if (pthread_cond_timedwait(&g_agent.wake, &g_agent.lock, &until) == ETIMEDOUT)
            break;
    }
    agent_unlock();
}

static void end_connection(int fd, unsigned generation)
{
    agent_lock();
    if (g_agent.sock == fd && generation_is_current(generation))
        g_agent.sock = -1;
    agent_unlock();
    close(fd);
}

static void serve_connection(int fd, cli_frame *frame, unsigned generation)
{
    while (agent_should_run(generation)) {
        if (cli_recv_frame(fd, frame) != 0)
            return;
        /* A dropped connection may still hold unread frames (a shutdown does not discard
         * them); none of them may run. */
        if (!agent_should_run(generation) || !connection_is_current(fd, generation))
            return;
        if (frame->type == CLI_MSG_EXEC)
            execute_command(frame);
        else if (frame->type == CLI_MSG_CLOSE)
            return;
    }
}

static void *agent_thread_main(void *arg)
{
    unsigned generation = (unsigned)(uintptr_t)arg;
    g_thread_generation = generation;
    cli_frame frame;

    while (agent_should_run(generation)) {
        int fd = cli_connect_server(CLI_CONSOLE_PORT);
        if (fd < 0) {
            agent_pause(generation);
            continue;
        }
        agent_lock();
        if (!agent_should_run(generation)) {
            agent_unlock();
            close(fd);
            break;
        }
        g_agent.sock = fd;
        agent_unlock();
        /* A frame is a header write followed by a payload write; with Nagle's algorithm the
         * payload would wait for the console's delayed acknowledgement of the header. */
        int one = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        /* The peer is checked before the hello, so a foreign console never learns our name. */
        if (peer_check(fd) == 0 && send_hello(fd, generation) == 0 &&
            cli_recv_frame(fd, &frame) == 0 && frame.type == CLI_MSG_ACCEPT)
            serve_connection(fd, &frame, generation);
        end_connection(fd, generation);
        agent_pause(generation);
    }

    agent_lock();
    if (generation_is_current(generation))
        g_agent.thread_alive = 0;
    agent_unlock();
    return NULL;
}

/* ---- lifecycle ---------------------------------------------------------------------------- */

int consolet_init(int id, const char *name)
{
    if (id == 0 || name == NULL)
        return -1;
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, NULL);

    pthread_once(&wake_once, init_wake);
    agent_lock();
    if (atomic_load(&g_agent.running) == 1) {
        agent_unlock();
        return 0;
    }
    g_agent.sock = -1;
    g_agent.id = id;
    size_t length = strnlen(name, CLI_AGENT_NAME_SIZE - 1);
    memcpy(g_agent.name, name, length);
    g_agent.name[length] = '\0';
    atomic_store(&g_agent.running, 1);
    unsigned generation = atomic_load(&g_agent.generation) + 1;
    if (generation == 0)
        generation = 1;  /* 0 marks threads that are no agent thread */
    atomic_store(&g_agent.generation, generation);
    /* An older agent thread still pausing has just lost its generation: let it end now. */
    pthread_cond_broadcast(&g_agent.wake);
    if (pthread_create(&g_agent.thread, NULL, agent_thread_main, (void *)(uintptr_t)generation) != 0) {
        g_agent.sock = -1;
        atomic_store(&g_agent.running, 0);
        agent_unlock();
        return -1;
    }
    g_agent.thread_alive = 1;
    pthread_detach(g_agent.thread);
    agent_unlock();
    return 0;
}

int consolet_destroy(int id)
{
    agent_lock();
    if (atomic_load(&g_agent.running) == 1 && id == g_agent.id) {
        atomic_store(&g_agent.running, 0);
        pthread_cond_broadcast(&g_agent.wake);
        if (g_agent.sock != -1) {
            /* The close frame goes only if the socket takes it at once: a console that does
             * not read must not hold up the stop. The descriptor stays with the agent thread,
             * the only closer of its connection: its pending receive fails now and it closes
             * the descriptor itself. */
            (void)cli_send_frame_within(g_agent.sock, CLI_MSG_CLOSE, 0, (uint32_t)g_agent.id,
                                        NULL, 0, 0);
            drop_connection_locked();
        }
    }
    agent_unlock();
    return 0;
}

void consolet_sync_status(void)
{
}

/* ---- handler output and input ------------------------------------------------------------- */

/* Formats into text (capacity cap) and returns the bytes kept: a longer result is cut to
 * cap - 1 bytes, a failed or empty one keeps nothing. */
static size_t format_cut(char *text, size_t cap, const char *format, va_list args)
{
    int n = vsnprintf(text, cap, format, args);
    if (n <= 0)
        return 0;
    return (size_t)n < cap ? (size_t)n : cap - 1;
}

/* The two printf-style print functions: outside a command the text goes to standard error;
 * inside one it is either sent at once, after the buffered output, or buffered. */
static void print_formatted(int immediate, char *text, size_t cap, const char *format,
                            va_list args)
{
    size_t length = format_cut(text, cap, format, args);
    if (length == 0)
        return;
    cli_print_ctx *ctx = g_ctx;
    if (ctx == NULL) {
        fwrite(text, 1, length, stderr);
        return;
    }
    if (immediate) {
        flush_print_buffer(ctx);
        (void)agent_send(CLI_MSG_OUTPUT, ctx->seq, text, (uint32_t)length);
    } else {
        append_print_buffer(ctx, text, length);
    }
}

void cli_print(const char *format, ...)
{
    if (format == NULL)
        return;
    char text[65536];
    va_list args;
    va_start(args, format);
    print_formatted(1, text, sizeof text, format, args);
    va_end(args);
}

void cli_print_buffer(const char *format, ...)
{
    if (format == NULL)
        return;
    char text[8192];
    va_list args;
    va_start(args, format);
    print_formatted(0, text, sizeof text, format, args);
    va_end(args);
}

void cli_send_buffer(const void *data, uint32_t length)
{
    cli_print_ctx *ctx = g_ctx;
    if (data == NULL || length == 0 || ctx == NULL)
        return;
    flush_print_buffer(ctx);
    send_output(ctx->seq, data, length);
}

int cli_get_input(const char *prompt, char *buf, uint32_t size)
{
    cli_print_ctx *ctx = g_ctx;
    if (buf == NULL || size == 0 || ctx == NULL)
        return -1;
    flush_print_buffer(ctx);
    if (agent_send_text(CLI_MSG_INPUT, ctx->seq, prompt != NULL ? prompt : ":") != 0)
        return -1;

    agent_lock();
    int fd = generation_is_current(g_thread_generation) ? g_agent.sock : -1;
    agent_unlock();
    if (fd < 0)
        return -1;
    /* Only the agent thread reads the connection and only it closes the descriptor, so the
     * descriptor stays valid here even if a stop shuts the connection down meanwhile. */
    cli_frame reply;
    do {
        if (cli_recv_frame(fd, &reply) != 0) {
            /* The stream is at an unknown position now (a rejected header leaves its payload
             * unread): the connection ends, as after any failed receive, so nothing that
             * follows in it is taken for a frame. */
            agent_lock();
            if (g_agent.sock == fd && generation_is_current(g_thread_generation))
                drop_connection_locked();
            agent_unlock();
            return -1;
        }
    } while (reply.type != CLI_MSG_INPUT_REPLY || reply.seq != ctx->seq);

    size_t length = reply.length < size - 1 ? reply.length : size - 1;
    memcpy(buf, reply.payload, length);
    buf[length] = '\0';
    return 0;
}

void cli_show_usage_and_error(const char *format, ...)
{
    cli_print_ctx *ctx = g_ctx;
    if (format != NULL) {
        char text[1024];
        va_list args;
        va_start(args, format);
        size_t length = format_cut(text, sizeof text, format, args);
        va_end(args);
        if (length > 0 && ctx != NULL) {
            append_print_buffer(ctx, text, length);
            if (text[length - 1] != '\n')
                append_print_buffer(ctx, "\n", 1);
        }
    }
    if (ctx != NULL && ctx->command != NULL && ctx->command->usage != NULL)
        ctx->command->usage(ctx->command, 0);
}

void cli_print_memory(const void *data, uint32_t length)
{
    if (data == NULL || length == 0)
        return;
    const unsigned char *bytes = data;
    for (uint32_t offset = 0; offset < length; offset += 16) {
        cli_print_buffer("%08x: ", (unsigned)offset);
        uint32_t count = length - offset < 16 ? length - offset : 16;
        for (uint32_t i = 0; i < count; i++)
            cli_print_buffer("%02x ", (unsigned)bytes[offset + i]);
        cli_print_buffer("\n");
        if (length - offset <= 16)
            break;  /* offset + 16 could wrap past 2^32 */
    }
}

/* ---- option scanner ----------------------------------------------------------------------- */

static int option_error(cli_option_state *state, int idx, unsigned char c, int missing_argument)
{
    state->optopt = (char)c;
    if (missing_argument)
        snprintf(state->errmsg, sizeof state->errmsg, "option requires an argument -- '%c'", c);
    else
        snprintf(state->errmsg, sizeof state->errmsg, "invalid option -- '%c'", c);
    state->optind = idx + 1;
    return '?';
}

int cli_get_option(int argc, char **argv, const char *options, cli_option_state *state)
{
    if (argv == NULL || options == NULL || state == NULL)
        return -1;
    int idx = state->optind > 0 ? state->optind : 1;
    state->optarg = NULL;
    state->optopt = 0;
    memset(state->errmsg, 0, sizeof state->errmsg);
    if (idx >= argc) {
        state->optind = idx;
        return -1;
    }
    char *word = argv[idx];
    if (word == NULL || word[0] != '-' || word[1] == '\0') {
        state->optarg = word;
        state->optind = idx + 1;
        return 1;
    }
    unsigned char c = (unsigned char)word[1];
    /* ':' marks arguments in the option string; it is never an option itself. */
    const char *found = c == ':' ? NULL : strchr(options, c);
    if (found == NULL)
        return option_error(state, idx, c, 0);
    if (found[1] == ':') {
        if (word[2] != '\0') {
            state->optarg = word + 2;
            state->optind = idx + 1;
            return c;
        }
        if (idx + 1 < argc) {
            state->optarg = argv[idx + 1];
            state->optind = idx + 2;
            return c;
        }
        return option_error(state, idx, c, 1);
    }
    state->optind = idx + 1;
    return c;
}

/* ---- option-letter set -------------------------------------------------------------------- */

void cli_set_option(uint32_t *mask, int c)
{
    if (mask == NULL || c < 'a' || c > 'z')
        return;
    *mask |= UINT32_C(1) << (c - 'a');
}

int cli_test_option(uint32_t mask, int c)
{
    if (c < 'a' || c > 'z')
        return 0;
    return (mask >> (c - 'a')) & 1u ? 1 : 0;
}

/* ---- parameters --------------------------------------------------------------------------- */

int cli_get_param_u64(const char *text, uint64_t *value)
{
    return cli_parse_number(text, value);
}

int cli_get_param_u32(const char *text, uint32_t *value)
{
    return cli_parse_u32(text, value);
}

int cli_get_param_pointer(const char *text, void **value)
{
    uint64_t wide;
    if (value == NULL || cli_parse_number(text, &wide) != 0)
        return -1;
    *value = (void *)(uintptr_t)wide;
    return 0;
}
