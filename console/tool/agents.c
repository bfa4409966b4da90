/*
 * agents.c - the agents' connections as the console sees them.
 *
 * Every socket is non-blocking. Frames are decoded incrementally into a per-agent buffer that
 * holds exactly one frame, and the console's own frames wait in a per-agent queue until the
 * socket takes them, so an agent that sends half a frame, floods, or stops reading holds up
 * nobody but itself. Anything that breaks the protocol ends that one connection.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli_common_internal.h"
#include "console_tool.h"
#include "socket_table.h"

#define IN_BUF_SIZE (CLI_FRAME_HEADER_SIZE + CLI_FRAME_MAX_PAYLOAD + 1)

static agent g_agents[TOOL_MAX_AGENTS];
static int g_listen_fd = -1;
static uint16_t g_listen_port;
static unsigned g_next_serial = 1;
static agents_events g_events;

/* ---- table ---- */

void agents_init(int listen_fd, uint16_t listen_port, const agents_events *events)
{
    g_listen_fd = listen_fd;
    g_listen_port = listen_port;
    g_events = *events;
    for (int i = 0; i < TOOL_MAX_AGENTS; i++)
        g_agents[i].fd = -1;
}

agent *agents_slot(int index)
{
    if (index < 0 || index >= TOOL_MAX_AGENTS || g_agents[index].fd < 0)
        return NULL;
    return &g_agents[index];
}

agent *agents_by_serial(unsigned serial)
{
    for (int i = 0; i < TOOL_MAX_AGENTS; i++)
        if (g_agents[i].fd >= 0 && g_agents[i].serial == serial)
            return &g_agents[i];
    return NULL;
}

int agents_count_greeted(void)
{
    int n = 0;
    for (int i = 0; i < TOOL_MAX_AGENTS; i++)
        if (g_agents[i].fd >= 0 && g_agents[i].greeted)
            n++;
    return n;
}

static void release_slot(agent *a)
{
    close(a->fd);
    free(a->in);
    free(a->out);
    memset(a, 0, sizeof *a);
    a->fd = -1;
}

void agents_drop(agent *a, const char *why)
{
    if (a == NULL || a->fd < 0)
        return;
    /* The report comes first, while the agent's id and name can still be shown. */
    g_events.left(a, why);
    release_slot(a);
}

/* ---- accepting ---- */

static int set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

/* The agent checks that its console belongs to its own user; the console checks the agent the
 * same way, from the kernel's table of sockets: a peer of another user (root excepted) could
 * otherwise read the output of our commands or feed us lines. */
static int peer_allowed(const struct sockaddr_in *peer, unsigned long *inode, char *why,
                        size_t why_size)
{
    cli_socket_key key = {
        .local_addr = peer->sin_addr.s_addr,
        .local_port = ntohs(peer->sin_port),
        .remote_addr = htonl(INADDR_LOOPBACK),
        .remote_port = g_listen_port,
    };
    cli_socket_entry entry;
    if (cli_socket_find(&key, &entry) != 0) {
        snprintf(why, why_size, "its owner is not listed in the kernel's socket table");
        return 0;
    }
    *inode = entry.inode;
    uid_t owner = (uid_t)entry.uid;
    uid_t me = geteuid();
    if (owner == me || owner == 0)
        return 1;
    snprintf(why, why_size, "it belongs to uid %u, not to uid %u", (unsigned)owner, (unsigned)me);
    return 0;
}

static void accept_one(int fd, const struct sockaddr_in *peer)
{
    char why[160];
    char line[256];
    unsigned long inode = 0;
    if (!peer_allowed(peer, &inode, why, sizeof why)) {
        snprintf(line, sizeof line, "refused a connection from 127.0.0.1:%u: %s",
                 (unsigned)ntohs(peer->sin_port), why);
        close(fd);
        g_events.refused(line);
        return;
    }
    agent *slot = NULL;
    for (int i = 0; i < TOOL_MAX_AGENTS && slot == NULL; i++)
        if (g_agents[i].fd < 0)
            slot = &g_agents[i];
    unsigned char *in = slot ? malloc(IN_BUF_SIZE) : NULL;
    if (slot == NULL || in == NULL || set_nonblocking(fd) != 0) {
        snprintf(line, sizeof line, "refused a connection from 127.0.0.1:%u: %s",
                 (unsigned)ntohs(peer->sin_port),
                 slot == NULL ? "too many agents" : "out of resources");
        free(in);
        close(fd);
        g_events.refused(line);
        return;
    }
    memset(slot, 0, sizeof *slot);
    slot->fd = fd;
    slot->serial = g_next_serial++;
    slot->since = time(NULL);
    slot->peer_port = ntohs(peer->sin_port);
    /* Agents of the same id and name are told apart by their process. */
    slot->pid = socket_owner_pid(inode);
    slot->in = in;
}

void agents_accept(void)
{
    /* A bounded batch: a storm of connections must not keep the loop from everything else. */
    for (int n = 0; n < TOOL_MAX_AGENTS; n++) {
        struct sockaddr_in peer;
        socklen_t len = sizeof peer;
        int fd = accept(g_listen_fd, (struct sockaddr *)&peer, &len);
        if (fd < 0)
            return;
        if (peer.sin_family != AF_INET) {
            close(fd);
            continue;
        }
        accept_one(fd, &peer);
    }
}

/* ---- sending ---- */

void agents_flush(agent *a)
{
    size_t done = 0;
    int failed = a->out_len > 0 && cli_write_exact(a->fd, a->out, a->out_len, &done) != 0 &&
                 errno != EAGAIN && errno != EWOULDBLOCK;
    memmove(a->out, a->out + done, a->out_len - done);
    a->out_len -= done;
    if (failed)
        agents_drop(a, "the connection failed");
}

int agents_send(agent *a, uint16_t type, uint32_t seq, const void *data, size_t length)
{
    if (length > CLI_FRAME_MAX_PAYLOAD)
        return -1;
    size_t need = a->out_len + CLI_FRAME_HEADER_SIZE + length;
    if (need > TOOL_OUT_LIMIT) {
        agents_drop(a, "it does not read what the console sends");
        return -1;
    }
    if (need > a->out_cap) {
        size_t cap = a->out_cap ? a->out_cap : 4096;
        while (cap < need)
            cap *= 2;
        unsigned char *grown = realloc(a->out, cap);
        if (grown == NULL) {
            agents_drop(a, "out of memory");
            return -1;
        }
        a->out = grown;
        a->out_cap = cap;
    }
    unsigned char *h = a->out + a->out_len;
    cli_frame_encode_header(h, type, seq, a->id, (uint32_t)length);
    if (length)
        memcpy(h + CLI_FRAME_HEADER_SIZE, data, length);
    a->out_len = need;
    unsigned serial = a->serial;
    agents_flush(a);
    return agents_by_serial(serial) == a ? 0 : -1;
}

void agents_close_all(void)
{
    for (int i = 0; i < TOOL_MAX_AGENTS; i++) {
        agent *a = &g_agents[i];
        if (a->fd < 0)
            continue;
        if (a->greeted && agents_send(a, CLI_MSG_CLOSE, 0, NULL, 0) != 0)
            continue;
        /* The close frame is tiny and usually leaves at once; an agent that does not take it
         * within a short moment simply sees the connection end. */
        for (int tries = 0; tries < 10 && a->fd >= 0 && a->out_len > 0; tries++) {
            struct pollfd p = {.fd = a->fd, .events = POLLOUT};
            if (poll(&p, 1, 20) > 0)
                agents_flush(a);
        }
        if (a->fd >= 0) {
            shutdown(a->fd, SHUT_RDWR);
            release_slot(a);
        }
    }
}

/* ---- receiving ---- */

/* The payload length announced by the header at the start of the receive buffer. */
static uint32_t announced_length(const agent *a)
{
    cli_frame_header header;
    cli_frame_decode_header(a->in, &header);
    return header.length;
}

/* The status a done frame carries: none (an agent from before the status) is success, a
 * payload cut short is malformed, bytes after the first four are left for later additions. */
static uint32_t done_status(const unsigned char *payload, uint32_t length)
{
    if (length == 0)
        return CLI_STATUS_OK;
    if (length < CLI_STATUS_SIZE)
        return TOOL_STATUS_MALFORMED;
    return (uint32_t)payload[0] << 24 | (uint32_t)payload[1] << 16 | (uint32_t)payload[2] << 8 |
           payload[3];
}

/* Handles one complete frame. Returns 0 to go on, -1 when the agent was dropped. */
static int dispatch(agent *a)
{
    cli_frame_header header;
    cli_frame_decode_header(a->in, &header);
    uint16_t type = header.type;
    uint32_t seq = header.seq;
    uint32_t agent_id = header.agent_id;
    uint32_t length = header.length;
    unsigned char *payload = a->in + CLI_FRAME_HEADER_SIZE;
    payload[length] = '\0';

    if (!a->greeted) {
        if (type != CLI_MSG_HELLO) {
            agents_drop(a, "its first frame was not a hello");
            return -1;
        }
        a->id = agent_id;
        size_t n = length < CLI_AGENT_NAME_SIZE - 1 ? length : CLI_AGENT_NAME_SIZE - 1;
        memcpy(a->name, payload, n);
        a->name[n] = '\0';
        /* The name is shown on the person's terminal: no control characters there. */
        for (size_t i = 0; i < n; i++)
            if ((unsigned char)a->name[i] < 0x20 || a->name[i] == 0x7f)
                a->name[i] = '?';
        if (agents_send(a, CLI_MSG_ACCEPT, 0, NULL, 0) != 0)
            return -1;
        a->greeted = 1;
        g_events.joined(a);
        return 0;
    }
    switch (type) {
    case CLI_MSG_OUTPUT:
        g_events.output(a, seq, payload, length);
        break;
    case CLI_MSG_DONE:
        g_events.done(a, seq, done_status(payload, length));
        break;
    case CLI_MSG_INPUT:
        g_events.input(a, seq, (const char *)payload);
        break;
    case CLI_MSG_CLOSE:
        agents_drop(a, NULL);
        return -1;
    default: {
        char why[64];
        snprintf(why, sizeof why, "it sent a frame of type %u", (unsigned)type);
        agents_drop(a, why);
        return -1;
    }
    }
    return 0;
}

/* An agent writes a frame's header and payload with two writes and no TCP_NODELAY, so the
 * payload waits for the header's acknowledgement; a delayed acknowledgement here would hold
 * every short reply up by tens of milliseconds. The kernel clears the option as it sees fit, so
 * it is set again after each read. */
static void quick_ack(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void agents_read(agent *a)
{
    unsigned serial = a->serial;
    for (int frames = 0; frames < TOOL_FRAMES_PER_WAKEUP;) {
        size_t want = CLI_FRAME_HEADER_SIZE;
        if (a->in_have >= CLI_FRAME_HEADER_SIZE)
            want += announced_length(a);
        ssize_t n = read(a->fd, a->in + a->in_have, want - a->in_have);
        if (n == 0) {
            agents_drop(a, a->in_have ? "the connection ended inside a frame" : NULL);
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                agents_drop(a, "the connection failed");
            return;
        }
        quick_ack(a->fd);
        int had_header = a->in_have >= CLI_FRAME_HEADER_SIZE;
        a->in_have += (size_t)n;
        if (!had_header && a->in_have == CLI_FRAME_HEADER_SIZE) {
            cli_frame_header header;
            cli_frame_decode_header(a->in, &header);
            if (!cli_frame_header_valid(&header)) {
                agents_drop(a, "it sent a malformed frame header");
                return;
            }
        }
        if (a->in_have >= CLI_FRAME_HEADER_SIZE &&
            a->in_have == CLI_FRAME_HEADER_SIZE + (size_t)announced_length(a)) {
            frames++;
            if (dispatch(a) != 0 || agents_by_serial(serial) != a)
                return;
            a->in_have = 0;
        }
    }
}
