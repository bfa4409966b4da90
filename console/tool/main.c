/*
 * main.c - the console program: options, the console's own words, the request in flight, and
 * the one event loop that serves the listening socket, the agents, the person and signals.
 *
 * At most one request is in flight: a line goes to one agent as an exec frame with a fresh
 * request number, and the console waits for that number's done frame. Frames of other numbers
 * (late output of a request the person gave up with Ctrl-C) are dropped.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <math.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "cli_common_internal.h"
#include "console_tool.h"

enum mode {
    MODE_TERMINAL, /* a person at a terminal: line editing, history, Ctrl-C */
    MODE_LINES,    /* standard input is a pipe or file: one line after the other */
    MODE_EXEC,     /* --exec: one line on one agent, then exit */
};

enum exit_code { EXIT_DONE = 0, EXIT_FAILED = 1, EXIT_NO_AGENT = 2 };

static const char *const CONSOLE_WORDS =
    "console words:\n"
    " ls                 list the connected agents (#N, id, name, pid, since when)\n"
    " attach ID|NAME|#N  send the following lines to that agent\n"
    " help               the agent's commands, then this list\n"
    " quit, exit         leave the console\n";

static struct {
    enum mode mode;
    uint16_t port;
    const char *exec_line;
    const char *exec_agent;  /* NULL: the first agent that appears */
    double timeout_s;
    struct timespec deadline;
    struct timespec settled; /* --exec --agent: every running agent has connected by then */
    int signal_pipe[2];
    int quit;
    int exit_code;
    int failed;              /* a line of the script could not run, or its agent was lost */
    int escape;              /* agent bytes go to a terminal: control characters escaped */
    int raw;                 /* --raw: agent bytes go out as they came */
    unsigned attached;       /* serial of the agent picked with attach, 0 for none */
    uint32_t next_seq;
    int stdin_eof;
    line_reader stdin_lines;
    /* A script's line that waits for its agent to connect (until hold_deadline). */
    int holding;
    struct timespec hold_deadline;
    char held_line[CLI_MAX_LINE + 1];
    size_t held_length;
} g = {.port = CLI_CONSOLE_PORT, .timeout_s = 5.0, .signal_pipe = {-1, -1}};

/* The request in flight. */
static struct {
    unsigned agent;          /* serial of its agent; 0: none */
    uint32_t seq;
    int help;                /* the console's words follow the agent's listing */
    int prompting;           /* an input request waits for a line */
    int last_newline;        /* the output so far ends with a newline (or is empty) */
    char line[CLI_MAX_LINE + 1];
    size_t length;
} g_req;

static void go_idle(void);
static void hold_line(const char *line, size_t length);
static void set_deadline(struct timespec *t, double seconds);

/* ---- messages ---- */

/* The console's own lines. In --exec form standard output carries only the command's output,
 * so they go to standard error there. */
static void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (g.mode == MODE_EXEC) {
        fprintf(stderr, "consolet: %s\n", text);
    } else if (g.mode == MODE_TERMINAL) {
        term_message(text);
    } else {
        printf("%s\n", text);
        fflush(stdout);
    }
}

/* A line of a script that could not do its work: the script ends with status 1. */
#define fail(...)                                                                                \
    do {                                                                                         \
        g.failed = 1;                                                                            \
        say(__VA_ARGS__);                                                                        \
    } while (0)

/* Comings and goings: the person's business, not a script's. */
#define note(...)                                                                                \
    do {                                                                                         \
        if (g.mode != MODE_EXEC)                                                                 \
            say(__VA_ARGS__);                                                                    \
    } while (0)

static int write_all(int fd, const void *data, size_t length)
{
    return cli_write_exact(fd, data, length, NULL);
}

/* ---- agent bytes on a terminal ---- */

/* An agent's bytes could move the cursor, set the window title or change colours on the
 * person's terminal, so there control characters other than newline and tab are shown as
 * \xNN, and so are C1 controls and bytes that are no UTF-8. Text in UTF-8 passes; a character
 * cut between two output frames waits here for its remaining bytes. */
typedef struct shown_text {
    unsigned char held[4];
    size_t held_len;
} shown_text;

static shown_text g_shown; /* the output of the request in flight */

/* Length of the UTF-8 sequence that `lead` starts, 0 when it starts none. */
static size_t utf8_length(unsigned char lead)
{
    if (lead >= 0xc2 && lead <= 0xdf)
        return 2;
    if (lead >= 0xe0 && lead <= 0xef)
        return 3;
    if (lead >= 0xf0 && lead <= 0xf4)
        return 4;
    return 0;
}

/* Whether the first `have` bytes of a sequence of `length` can still be (or, when complete,
 * are) a character a terminal should print: no overlong form, surrogate, code point past
 * U+10FFFF or C1 control. */
static int utf8_acceptable(const unsigned char *s, size_t have, size_t length)
{
    for (size_t i = 1; i < have; i++)
        if ((s[i] & 0xc0) != 0x80)
            return 0;
    if (have < 2)
        return 1;
    if (length == 2)
        return !(s[0] == 0xc2 && s[1] < 0xa0);
    if (length == 3)
        return !(s[0] == 0xe0 && s[1] < 0xa0) && !(s[0] == 0xed && s[1] >= 0xa0);
    return !(s[0] == 0xf0 && s[1] < 0x90) && !(s[0] == 0xf4 && s[1] >= 0x90);
}

/* Writes `in` escaped into `out` (room for 4 bytes per byte of `in` and of the held ones).
 * Unless `final`, an incomplete character at the end is held for the next call. Returns the
 * length written. */
static size_t escape_text(shown_text *st, const unsigned char *in, size_t n, char *out, int final)
{
    unsigned char joined[4 + 8];
    size_t o = 0;
    /* A held character is completed from the front of `in` first. */
    while (st->held_len > 0) {
        size_t take = n < 8 ? n : 8;
        memcpy(joined, st->held, st->held_len);
        memcpy(joined + st->held_len, in, take);
        size_t len = utf8_length(joined[0]);
        size_t have = st->held_len + take < len ? st->held_len + take : len;
        if (len > 0 && have < len && !final && utf8_acceptable(joined, have, len)) {
            memcpy(st->held + st->held_len, in, take);
            st->held_len += take;
            return o;
        }
        if (len > 0 && have == len && utf8_acceptable(joined, len, len)) {
            memcpy(out + o, joined, len);
            o += len;
            size_t used = len - st->held_len;
            in += used;
            n -= used;
            st->held_len = 0;
        } else {
            /* The lead byte is shown escaped; what follows it is looked at afresh. */
            o += (size_t)sprintf(out + o, "\\x%02x", joined[0]);
            memmove(st->held, st->held + 1, --st->held_len);
        }
    }
    for (size_t i = 0; i < n;) {
        unsigned char b = in[i];
        if (b == '\n' || b == '\t' || (b >= 0x20 && b < 0x7f)) {
            out[o++] = (char)b;
            i++;
            continue;
        }
        size_t len = utf8_length(b);
        size_t have = n - i < len ? n - i : len;
        if (len > 0 && have < len && !final && utf8_acceptable(in + i, have, len)) {
            memcpy(st->held, in + i, have);
            st->held_len = have;
            break;
        }
        if (len > 0 && have == len && utf8_acceptable(in + i, len, len)) {
            memcpy(out + o, in + i, len);
            o += len;
            i += len;
            continue;
        }
        o += (size_t)sprintf(out + o, "\\x%02x", b);
        i++;
    }
    return o;
}

/* Writes agent bytes to `fd`, escaped when `escape`. Returns 0, or -1 when the write
 * failed. */
static int show_agent_bytes(int fd, shown_text *st, const unsigned char *data, size_t length,
                            int escape, int final)
{
    if (!escape)
        return write_all(fd, data, length);
    char *text = malloc(4 * (length + sizeof st->held) + 1);
    if (text == NULL)
        return write_all(fd, data, length);
    size_t n = escape_text(st, data, length, text, final);
    int rc = write_all(fd, text, n);
    free(text);
    return rc;
}

/* An agent's prompt as text fit for the terminal. */
static const char *shown_prompt(const char *prompt, int escape)
{
    static char text[4 * CLI_FRAME_MAX_PAYLOAD + 1];
    if (!escape)
        return prompt;
    shown_text st = {.held_len = 0};
    size_t n = escape_text(&st, (const unsigned char *)prompt, strlen(prompt), text, 1);
    text[n] = '\0';
    return text;
}

/* ---- agents by id or name ---- */

static agent *target_agent(void)
{
    agent *a = g.attached ? agents_by_serial(g.attached) : NULL;
    if (a != NULL)
        return a;
    if (agents_count_greeted() != 1)
        return NULL;
    for (int i = 0; i < TOOL_MAX_AGENTS; i++) {
        a = agents_slot(i);
        if (a != NULL && a->greeted)
            return a;
    }
    return NULL;
}

/* Finds the agent that `wanted` names: #N the console's number of a connection, else an id
 * first and a name otherwise. Returns the agent, or
 * NULL with *count the number of matches (0 or more than 1). */
static agent *find_agent(const char *wanted, int *count)
{
    uint32_t id;
    if (wanted[0] == '#') {
        uint32_t number;
        agent *a = cli_parse_u32(wanted + 1, &number) == 0 ? agents_by_serial(number) : NULL;
        *count = a != NULL && a->greeted;
        return *count ? a : NULL;
    }
    int by_id = cli_parse_u32(wanted, &id) == 0;
    agent *found = NULL;
    *count = 0;
    for (int pass = by_id ? 0 : 1; pass < 2 && *count == 0; pass++) {
        for (int i = 0; i < TOOL_MAX_AGENTS; i++) {
            agent *a = agents_slot(i);
            if (a == NULL || !a->greeted)
                continue;
            if (pass == 0 ? a->id == id : strcmp(a->name, wanted) == 0) {
                if (*count == 0)
                    found = a;
                ++*count;
            }
        }
    }
    return *count == 1 ? found : NULL;
}

/* The agent's process as the socket table and /proc show it, "-" when unknown. */
static const char *agent_pid_text(const agent *a)
{
    static char text[16];
    if (a->pid <= 0)
        return "-";
    snprintf(text, sizeof text, "%ld", (long)a->pid);
    return text;
}

/* Which connection an agent is, as joined and ls show it: "#N, pid P". Agents may share an
 * id and a name; the number and the process tell them apart. */
static const char *agent_which(const agent *a)
{
    static char text[48];
    snprintf(text, sizeof text, "#%u, pid %s", a->serial, agent_pid_text(a));
    return text;
}

static const char *current_prompt(void)
{
    static char prompt[CLI_AGENT_NAME_SIZE + 16];
    agent *a = target_agent();
    if (a == NULL)
        snprintf(prompt, sizeof prompt, "consolet> ");
    else
        snprintf(prompt, sizeof prompt, "consolet:%s> ", a->name);
    return prompt;
}

/* The prompt names the agent that lines go to; it changes as agents come and go. */
static void refresh_prompt(void)
{
    if (g.mode == MODE_TERMINAL && g_req.agent == 0)
        term_set_prompt(current_prompt());
}

/* ---- the console's words ---- */

static void list_agents(void)
{
    agent *target = target_agent();
    int shown = 0;
    char text[1024];
    for (int i = 0; i < TOOL_MAX_AGENTS; i++) {
        agent *a = agents_slot(i);
        if (a == NULL || !a->greeted)
            continue;
        if (shown++ == 0) {
            snprintf(text, sizeof text, "  %-5s %10s  %-24s  %-8s  %s", "#", "id", "name", "pid",
                     "since");
            if (g.mode == MODE_EXEC)
                printf("%s\n", text);
            else
                say("%s", text);
        }
        char since[32];
        strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", localtime(&a->since));
        char number[16];
        snprintf(number, sizeof number, "#%u", a->serial);
        snprintf(text, sizeof text, "%c %-5s %10u  %-24s  %-8s  %s (%lds ago)",
                 a == target ? '*' : ' ', number, (unsigned)a->id, a->name, agent_pid_text(a),
                 since, (long)(time(NULL) - a->since));
        if (g.mode == MODE_EXEC)
            printf("%s\n", text);
        else
            say("%s", text);
    }
    if (shown == 0 && g.mode != MODE_EXEC)
        say("no agents connected");
    fflush(stdout);
}

/* Returns 0 when attached (or only asked where lines go), 1 when no agent answers to
 * `wanted` yet, -1 when the name is ambiguous or nothing is picked. */
static int attach(const char *wanted, int quiet_when_missing)
{
    if (*wanted == '\0') {
        agent *a = target_agent();
        if (a != NULL) {
            say("lines go to agent %u \"%s\" (#%u)", (unsigned)a->id, a->name, a->serial);
            return 0;
        }
        fail("no agent picked; attach ID|NAME|#N (ls lists them)");
        return -1;
    }
    int count;
    agent *a = find_agent(wanted, &count);
    if (a == NULL) {
        if (count > 1) {
            fail("%d agents answer to \"%s\"; attach #N picks one (ls lists their numbers)",
                 count, wanted);
            return -1;
        }
        if (!quiet_when_missing)
            fail("no agent \"%s\" (ls lists them)", wanted);
        return 1;
    }
    g.attached = a->serial;
    say("attached to agent %u \"%s\" (#%u, pid %s)", (unsigned)a->id, a->name, a->serial,
        agent_pid_text(a));
    return 0;
}

/* ---- requests ---- */

static void send_exec(agent *a, const char *line, size_t length, int help)
{
    if (++g.next_seq == 0)
        g.next_seq = 1;
    memset(&g_req, 0, offsetof(__typeof__(g_req), line));
    g_req.agent = a->serial;
    g_req.seq = g.next_seq;
    g_req.help = help;
    g_req.last_newline = 1;
    memcpy(g_req.line, line, length);
    g_req.line[length] = '\0';
    g_req.length = length;
    g_shown.held_len = 0;
    if (g.mode == MODE_TERMINAL)
        term_stop_reading();
    /* The agent runs one command at a time: this line waits for the one given up on. */
    if (a->abandoned_seq != 0)
        say("agent busy with the previous command; queued: %s", g_req.line);
    /* A failed send drops the agent, which ends this request through on_agent_left. */
    agents_send(a, CLI_MSG_EXEC, g_req.seq, line, length);
}

/* The end of a request's output: a character left incomplete is shown as its bytes. */
static void end_output(void)
{
    if (g_shown.held_len > 0)
        show_agent_bytes(STDOUT_FILENO, &g_shown, (const unsigned char *)"", 0, g.escape, 1);
    g_shown.held_len = 0;
}

/* Ends the request in flight. `failed`: the command did not run or did not do its work;
 * `why` (may be NULL) is the console's line about it, shown after the command's output. */
static void finish_request(int failed, const char *why)
{
    int help = g_req.help && !failed;
    end_output();
    if (g.mode == MODE_TERMINAL) {
        /* Normally nothing is being read here; an agent that ends a command while its own
         * input request is open must not turn the half-typed answer into a command. */
        term_stop_reading();
        if (!g_req.last_newline)
            write_all(STDOUT_FILENO, "\n", 1);
    }
    g_req.agent = 0;
    g_req.prompting = 0;
    if (why != NULL)
        fail("%s", why);
    else if (failed)
        g.failed = 1;
    if (help)
        write_all(STDOUT_FILENO, CONSOLE_WORDS, strlen(CONSOLE_WORDS));
    if (g.mode == MODE_EXEC) {
        if (failed)
            g.exit_code = EXIT_FAILED;
        g.quit = 1;
        return;
    }
    go_idle();
}

/* A line from the person (or the script). */
static void run_line(char *line, size_t length)
{
    const char *p = line + strspn(line, " \t");
    size_t word_len = strcspn(p, " \t");
    const char *rest = p + word_len;
    rest += strspn(rest, " \t");
    char word[16] = "";
    if (word_len < sizeof word) {
        memcpy(word, p, word_len);
        word[word_len] = '\0';
    }
    if (word_len == 0)
        return;
    if (strcmp(word, "quit") == 0 || strcmp(word, "exit") == 0) {
        g.quit = 1;
        return;
    }
    if (strcmp(word, "ls") == 0) {
        list_agents();
        return;
    }
    if (strcmp(word, "attach") == 0) {
        char wanted[CLI_AGENT_NAME_SIZE + 8];
        snprintf(wanted, sizeof wanted, "%.*s", (int)strcspn(rest, " \t"), rest);
        /* A script names agents that may not have connected yet: it waits for them. */
        if (attach(wanted, g.mode == MODE_LINES) == 1 && g.mode == MODE_LINES)
            hold_line(line, length);
        refresh_prompt();
        return;
    }
    int help = strcmp(word, "help") == 0;
    if (length > CLI_MAX_LINE) {
        fail("line refused: it has %zu bytes, an agent takes at most %d", length, CLI_MAX_LINE);
        return;
    }
    agent *a = target_agent();
    if (a == NULL) {
        if (agents_count_greeted() == 0 && g.mode == MODE_LINES) {
            hold_line(line, length);
        } else if (help) {
            write_all(STDOUT_FILENO, CONSOLE_WORDS, strlen(CONSOLE_WORDS));
            say("(no agent picked: its commands are listed once you attach to one)");
        } else if (agents_count_greeted() == 0) {
            fail("no agent connected; nothing ran");
        } else {
            fail("%d agents connected; pick one with attach ID|NAME|#N (ls lists them)",
                 agents_count_greeted());
        }
        return;
    }
    send_exec(a, line, length, help);
}

/* A script's line that needs an agent before any has connected waits for one, as --exec
 * does, for at most --timeout seconds from the moment it started waiting. */
static void hold_line(const char *line, size_t length)
{
    if (!g.holding) {
        g.holding = 1;
        set_deadline(&g.hold_deadline, g.timeout_s);
    }
    if (line != g.held_line)
        memcpy(g.held_line, line, length);
    g.held_line[length] = '\0';
    g.held_length = length;
}

/* Runs the held line again now that an agent came; it may go on waiting. */
static void retry_held_line(void)
{
    char line[sizeof g.held_line];
    size_t length = g.held_length;
    struct timespec deadline = g.hold_deadline;
    memcpy(line, g.held_line, length + 1);
    g.holding = 0;
    run_line(line, length);
    if (g.holding)
        g.hold_deadline = deadline; /* the wait keeps its first deadline */
}

/* The person gave up waiting (Ctrl-C). The agent may still be running the command. */
static void abandon_request(void)
{
    agent *a = agents_by_serial(g_req.agent);
    /* An agent waiting for input discards every exec frame until its reply comes, so it gets
     * an empty line now rather than swallowing the person's next command. */
    if (a != NULL && g_req.prompting)
        agents_send(a, CLI_MSG_INPUT_REPLY, g_req.seq, "", 0);
    a = agents_by_serial(g_req.agent);
    if (a != NULL)
        a->abandoned_seq = g_req.seq;
    end_output();
    g_req.agent = 0;
    g_req.prompting = 0;
    say("(stopped waiting; later output of that command is dropped)");
    go_idle();
}

static void answer_input(const char *line, size_t length)
{
    if (length > CLI_FRAME_MAX_PAYLOAD) {
        fail("input refused: it has %zu bytes, a reply takes at most %d", length,
            CLI_FRAME_MAX_PAYLOAD);
        if (g.mode == MODE_TERMINAL)
            term_read_line("again: ", 0);
        return;
    }
    agent *a = agents_by_serial(g_req.agent);
    g_req.prompting = 0;
    if (a != NULL)
        agents_send(a, CLI_MSG_INPUT_REPLY, g_req.seq, line, length);
}

/* ---- what the agents report ---- */

/* --agent names an id or a name; the first agent to appear that answers to it is used. */
static void start_exec(agent *a);
static int ms_until(const struct timespec *t);

static int exec_agent_matches(const agent *a)
{
    if (g.exec_agent == NULL)
        return 1;
    uint32_t id;
    if (cli_parse_u32(g.exec_agent, &id) == 0 && a->id == id)
        return 1;
    return strcmp(a->name, g.exec_agent) == 0;
}

static void on_agent_joined(agent *a)
{
    note("agent %u \"%s\" joined (%s)", (unsigned)a->id, a->name, agent_which(a));
    if (g.mode == MODE_LINES && g.holding && g_req.agent == 0)
        retry_held_line();
    refresh_prompt();
}

/* --exec: runs the line on its agent once that is known. With --agent the console first lets
 * every agent that is already running connect (they try once per reconnect delay), so that a
 * name two agents answer to is refused rather than the first one picked. Returns how long the
 * event loop may sleep, in ms. */
static int exec_when_ready(void)
{
    agent *match = NULL;
    int count = 0;
    for (int i = 0; i < TOOL_MAX_AGENTS; i++) {
        agent *a = agents_slot(i);
        if (a == NULL || !a->greeted || !exec_agent_matches(a))
            continue;
        if (count++ == 0)
            match = a;
    }
    int to_deadline = ms_until(&g.deadline);
    int to_settled = g.exec_agent != NULL ? ms_until(&g.settled) : 0;
    if (count > 1 && g.exec_agent != NULL) {
        say("%d agents answer to \"%s\"; nothing ran (ls lists their ids and names)", count,
            g.exec_agent);
        g.exit_code = EXIT_FAILED;
        g.quit = 1;
        return 0;
    }
    if (count > 0 && (to_settled == 0 || to_deadline == 0)) {
        start_exec(match);
        return -1;
    }
    if (to_deadline == 0) {
        if (g.exec_agent != NULL)
            say("no agent \"%s\" appeared within %g s", g.exec_agent, g.timeout_s);
        else
            say("no agent appeared within %g s", g.timeout_s);
        g.exit_code = EXIT_NO_AGENT;
        g.quit = 1;
        return 0;
    }
    return count > 0 && to_settled < to_deadline ? to_settled : to_deadline;
}

static void start_exec(agent *a)
{
    g.attached = a->serial;
    const char *p = g.exec_line + strspn(g.exec_line, " \t");
    size_t word = strcspn(p, " \t");
    if (word == 2 && strncmp(p, "ls", 2) == 0) {
        list_agents();
        g.exit_code = EXIT_DONE;
        g.quit = 1;
        return;
    }
    send_exec(a, g.exec_line, strlen(g.exec_line), word == 4 && strncmp(p, "help", 4) == 0);
}

static void on_agent_left(agent *a, const char *why)
{
    if (!a->greeted) {
        if (why != NULL)
            note("dropped a connection from 127.0.0.1:%u: %s", (unsigned)a->peer_port, why);
        return;
    }
    if (why != NULL)
        note("agent %u \"%s\" dropped (%s): %s", (unsigned)a->id, a->name, agent_which(a), why);
    else
        note("agent %u \"%s\" left (%s)", (unsigned)a->id, a->name, agent_which(a));
    if (g.attached == a->serial)
        g.attached = 0;
    if (g_req.agent == a->serial) {
        if (g.mode == MODE_TERMINAL && !g_req.last_newline)
            write_all(STDOUT_FILENO, "\n", 1);
        g_req.last_newline = 1;
        end_output();
        fail("the connection to agent %u \"%s\" ended during the command (%s)", (unsigned)a->id,
             a->name, agent_which(a));
        /* The slot is released after this report; going idle must not see it as a target. */
        a->greeted = 0;
        finish_request(1, NULL);
        return;
    }
    a->greeted = 0;
    refresh_prompt();
}

static void on_refused(const char *why)
{
    note("%s", why);
}

static void on_output(agent *a, uint32_t seq, const unsigned char *data, size_t length)
{
    if (g_req.agent != a->serial || g_req.seq != seq || length == 0)
        return;
    if (show_agent_bytes(STDOUT_FILENO, &g_shown, data, length, g.escape, 0) != 0 &&
        g.mode == MODE_EXEC) {
        g.exit_code = EXIT_FAILED;
        g.quit = 1;
    }
    g_req.last_newline = data[length - 1] == '\n';
}

/* The console's line about a command that ended with `status`, or NULL when there is nothing
 * to say. The agent has already explained a failed or unknown command in its output, so a
 * person at the terminal is told only what the output cannot show; scripts get a line for
 * every failure (on standard error with --exec). */
static const char *status_message(const agent *a, uint32_t status, char *text, size_t size)
{
    const char *p = g_req.line + strspn(g_req.line, " \t");
    int word = (int)strcspn(p, " \t");
    if (word > 64)
        word = 64;
    int terminal = g.mode == MODE_TERMINAL;
    switch (status) {
    case CLI_STATUS_OK:
        return NULL;
    case CLI_STATUS_UNKNOWN_COMMAND:
        if (terminal)
            return NULL;
        snprintf(text, size, "agent %u \"%s\" (%s) has no command \"%.*s\"", (unsigned)a->id,
                 a->name, agent_which(a), word, p);
        return text;
    case CLI_STATUS_BAD_LINE:
        snprintf(text, size, "agent %u \"%s\" (%s) refused the line: more than %d words",
                 (unsigned)a->id, a->name, agent_which(a), CLI_MAX_ARGS);
        return text;
    case TOOL_STATUS_MALFORMED:
        snprintf(text, size, "agent %u \"%s\" (%s) ended \"%.*s\" with a malformed status",
                 (unsigned)a->id, a->name, agent_which(a), word, p);
        return text;
    case CLI_STATUS_FAILED:
        if (terminal)
            return NULL;
        snprintf(text, size, "\"%.*s\" failed on agent %u \"%s\" (%s)", word, p,
                 (unsigned)a->id, a->name, agent_which(a));
        return text;
    default:
        if (terminal)
            return NULL;
        snprintf(text, size, "\"%.*s\" failed on agent %u \"%s\" (%s), status %u", word, p,
                 (unsigned)a->id, a->name, agent_which(a), (unsigned)status);
        return text;
    }
}

static void on_done(agent *a, uint32_t seq, uint32_t status)
{
    if (a->abandoned_seq == seq)
        a->abandoned_seq = 0;
    if (g_req.agent == a->serial && g_req.seq == seq) {
        char text[256];
        finish_request(status != CLI_STATUS_OK, status_message(a, status, text, sizeof text));
    }
}

static void on_input(agent *a, uint32_t seq, const char *prompt)
{
    if (g_req.agent != a->serial || g_req.seq != seq) {
        if (seq == 0)
            return;
        /* A command the person gave up waits for input. Its agent discards every frame but
         * the reply meanwhile, among them the exec frame of the current request if it went to
         * the same agent; that one is sent again after the reply. */
        if (agents_send(a, CLI_MSG_INPUT_REPLY, seq, "", 0) == 0 && g_req.agent == a->serial)
            agents_send(a, CLI_MSG_EXEC, g_req.seq, g_req.line, g_req.length);
        return;
    }
    g_req.prompting = 1;
    switch (g.mode) {
    case MODE_TERMINAL:
        if (!g_req.last_newline) {
            write_all(STDOUT_FILENO, "\n", 1);
            g_req.last_newline = 1;
        }
        term_read_line(shown_prompt(prompt, g.escape), 0);
        break;
    case MODE_LINES:
    case MODE_EXEC:
        /* Standard output carries the command's output only; the person, if any, sees the
         * prompt on standard error. */
        prompt = shown_prompt(prompt, !g.raw && isatty(STDERR_FILENO));
        write_all(STDERR_FILENO, prompt, strlen(prompt));
        break;
    }
}

/* ---- the person's side ---- */

static void go_idle(void)
{
    if (g.quit)
        return;
    if (g.mode == MODE_TERMINAL)
        term_read_line(current_prompt(), 1);
}

/* Lines of a pipe or file: commands while idle, replies while an input request waits. */
static void take_stdin_lines(void)
{
    for (;;) {
        if (g.quit || g.holding || (g_req.agent != 0 && !g_req.prompting))
            return;
        char *line;
        size_t length;
        int got = line_reader_next(&g.stdin_lines, &line, &length);
        if (got == 0) {
            if (!g.stdin_lines.eof || g.stdin_lines.have > 0)
                return;
            /* End of input: a waiting prompt gets an empty line; an idle console is done. */
            if (g_req.prompting) {
                if (g.mode == MODE_EXEC)
                    say("no input left; the prompt gets an empty line");
                answer_input("", 0);
                continue;
            }
            if (g.mode == MODE_LINES)
                g.quit = 1;
            return;
        }
        if (got == 2) {
            if (g_req.prompting) {
                say("input refused: longer than %d bytes", CLI_FRAME_MAX_PAYLOAD);
                if (g.mode == MODE_EXEC) {
                    g.exit_code = EXIT_FAILED;
                    g.quit = 1;
                }
            } else {
                fail("line refused: longer than %d bytes", CLI_MAX_LINE);
            }
            continue;
        }
        if (g_req.prompting)
            answer_input(line, length);
        else
            run_line(line, length);
    }
}

static void on_terminal_input(void)
{
    char *line = NULL;
    if (!term_feed(&line))
        return;
    if (g_req.prompting) {
        answer_input(line ? line : "", line ? strlen(line) : 0);
    } else if (line == NULL) {
        write_all(STDOUT_FILENO, "\n", 1);
        g.quit = 1;
    } else {
        run_line(line, strlen(line));
        if (g_req.agent == 0 && !term_is_reading())
            go_idle();
    }
    free(line);
}

/* ---- signals ---- */

static void on_signal(int signo)
{
    int saved = errno;
    unsigned char b = (unsigned char)signo;
    /* A full pipe already holds a pending wake-up. */
    (void)cli_write_exact(g.signal_pipe[1], &b, 1, NULL);
    errno = saved;
}

static void install_signals(void)
{
    if (pipe2(g.signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        perror("consolet: pipe");
        exit(EXIT_FAILED);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);
    sigaction(SIGWINCH, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);
}

static void on_signals(void)
{
    unsigned char sigs[32];
    ssize_t n;
    while ((n = read(g.signal_pipe[0], sigs, sizeof sigs)) > 0) {
        for (ssize_t i = 0; i < n && !g.quit; i++) {
            if (sigs[i] == SIGWINCH) {
                if (g.mode == MODE_TERMINAL)
                    term_resize();
            } else if (sigs[i] != SIGINT) {
                g.exit_code = g.mode == MODE_EXEC ? EXIT_FAILED : EXIT_DONE;
                g.quit = 1;
            } else if (g.mode == MODE_EXEC) {
                say("interrupted");
                g.exit_code = EXIT_FAILED;
                g.quit = 1;
            } else if (g_req.agent != 0) {
                /* The terminal has echoed the ^C itself. */
                if (g.mode == MODE_TERMINAL) {
                    term_stop_reading();
                    write_all(STDOUT_FILENO, "\n", 1);
                }
                abandon_request();
            } else if (g.mode == MODE_TERMINAL) {
                term_cancel_line();
            } else {
                g.quit = 1;
            }
        }
    }
}

/* ---- the event loop ---- */

static void set_deadline(struct timespec *t, double seconds)
{
    clock_gettime(CLOCK_MONOTONIC, t);
    double whole = floor(seconds);
    t->tv_sec += (time_t)whole;
    t->tv_nsec += (long)((seconds - whole) * 1e9);
    if (t->tv_nsec >= 1000000000L) {
        t->tv_sec++;
        t->tv_nsec -= 1000000000L;
    }
}

static int ms_until(const struct timespec *t)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double ms = (double)(t->tv_sec - now.tv_sec) * 1e3 + (double)(t->tv_nsec - now.tv_nsec) / 1e6;
    if (ms <= 0)
        return 0;
    return ms > 1e9 ? 1000000000 : (int)ceil(ms);
}

static int wants_stdin(void)
{
    switch (g.mode) {
    case MODE_TERMINAL:
        return term_is_reading();
    case MODE_LINES:
        return !g.stdin_lines.eof && !g.holding && (g_req.agent == 0 || g_req.prompting);
    case MODE_EXEC:
        return !g.stdin_lines.eof && g_req.prompting;
    }
    return 0;
}

static void run(int listen_fd)
{
    enum { FIXED = 3 };
    struct pollfd fds[FIXED + TOOL_MAX_AGENTS];
    unsigned serials[TOOL_MAX_AGENTS];
    int exec_waiting = g.mode == MODE_EXEC;

    if (g.mode == MODE_TERMINAL)
        go_idle();
    while (!g.quit) {
        if (g.mode != MODE_TERMINAL)
            take_stdin_lines();
        if (g.quit)
            break;
        int timeout = -1;
        if (exec_waiting && g_req.agent == 0) {
            timeout = exec_when_ready();
            if (g.quit)
                break;
            if (g_req.agent != 0)
                exec_waiting = 0;
        } else if (g_req.agent != 0) {
            exec_waiting = 0;
        }
        if (g.holding) {
            timeout = ms_until(&g.hold_deadline);
            if (timeout == 0) {
                fail("\"%s\" did not run: no agent for it appeared within %g s", g.held_line,
                     g.timeout_s);
                g.exit_code = EXIT_NO_AGENT;
                break;
            }
        }
        fds[0] = (struct pollfd){.fd = g.signal_pipe[0], .events = POLLIN};
        fds[1] = (struct pollfd){.fd = listen_fd, .events = POLLIN};
        fds[2] = (struct pollfd){.fd = wants_stdin() ? STDIN_FILENO : -1, .events = POLLIN};
        int n = FIXED;
        for (int i = 0; i < TOOL_MAX_AGENTS; i++) {
            agent *a = agents_slot(i);
            serials[i] = a ? a->serial : 0;
            fds[FIXED + i] = (struct pollfd){.fd = a ? a->fd : -1,
                                             .events = (short)(POLLIN | (a && a->out_len ? POLLOUT : 0))};
            n++;
        }
        if (poll(fds, (nfds_t)n, timeout) < 0) {
            if (errno == EINTR)
                continue;
            perror("consolet: poll");
            g.exit_code = EXIT_FAILED;
            break;
        }
        if (fds[0].revents)
            on_signals();
        if (fds[1].revents & POLLIN)
            agents_accept();
        for (int i = 0; i < TOOL_MAX_AGENTS && !g.quit; i++) {
            short ev = fds[FIXED + i].revents;
            if (ev == 0 || serials[i] == 0)
                continue;
            agent *a = agents_by_serial(serials[i]);
            if (a != NULL && (ev & POLLOUT))
                agents_flush(a);
            a = agents_by_serial(serials[i]);
            if (a != NULL && (ev & (POLLIN | POLLHUP | POLLERR)))
                agents_read(a);
        }
        if (!g.quit && fds[2].fd >= 0 && fds[2].revents) {
            if (g.mode == MODE_TERMINAL) {
                if (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL))
                    g.quit = 1; /* the terminal went away */
                else
                    on_terminal_input();
            } else {
                line_reader_fill(&g.stdin_lines);
            }
        }
    }
}

/* ---- start-up ---- */

static void usage(FILE *out)
{
    fprintf(out,
            "usage: consolet [--port N] [--timeout SECONDS] [--raw]\n"
            "       consolet --exec LINE [--agent ID|NAME] [--timeout SECONDS] [--port N] [--raw]\n"
            "\n"
            "Listens on 127.0.0.1 (port %d) for the agents of host processes and sends them\n"
            "command lines. Without --exec it reads lines from the terminal (or from standard\n"
            "input); `help` lists the console's own words. `ls` numbers the connections (#N)\n"
            "and shows each agent's process id; `attach #N` picks one of agents that share an\n"
            "id or name.\n"
            "\n"
            "--exec LINE       wait for the agent (default: the first to appear), run LINE on it,\n"
            "                  write its output to standard output, and exit\n"
            "--agent ID|NAME   the agent for --exec; the console first gives every running agent\n"
            "                  one reconnect interval (about a second) to connect, and refuses a\n"
            "                  name or id that more than one agent answers to (status 1)\n"
            "--timeout SECONDS how long --exec, or a line read from a pipe or file, waits for\n"
            "                  its agent to connect (default 5)\n"
            "--raw             agent output goes to a terminal as sent; by default control\n"
            "                  characters other than newline and tab are shown as \\xNN there\n"
            "                  (output to a pipe or file is never changed)\n"
            "--port N          listen on port N instead\n"
            "\n"
            "Input requests of an --exec command are answered from standard input, one line\n"
            "each; at its end they get an empty line. Their prompts go to standard error, so\n"
            "standard output holds only the command's output. Exit status: 0 when the command\n"
            "ran and its handler reported success, 1 when the agent has no such command, the\n"
            "command reported a failure or anything else went wrong (a line on standard error\n"
            "says which), 2 when no matching agent appeared in time.\n"
            "\n"
            "Lines from a pipe or file run in order, the same way: a line that needs an agent\n"
            "waits for one (--timeout), `attach NAME` waits for that agent. Exit status: 0 when\n"
            "every line ran and succeeded, 2 when an agent did not appear in time, 1 when a\n"
            "line could not run, its command failed or was unknown, or its agent was lost\n"
            "during it.\n",
            CLI_CONSOLE_PORT);
}

/* "--name value" and "--name=value". Returns the value, or NULL when `arg` is not `name`. */
static const char *option_value(int argc, char **argv, int *i, const char *name)
{
    size_t len = strlen(name);
    if (strncmp(argv[*i], name, len) != 0)
        return NULL;
    if (argv[*i][len] == '=')
        return argv[*i] + len + 1;
    if (argv[*i][len] != '\0')
        return NULL;
    if (*i + 1 >= argc) {
        fprintf(stderr, "consolet: %s needs a value\n", name);
        exit(EXIT_FAILED);
    }
    return argv[++*i];
}

static void parse_options(int argc, char **argv)
{
    int agent_given = 0;
    for (int i = 1; i < argc; i++) {
        const char *v;
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            exit(EXIT_DONE);
        } else if ((v = option_value(argc, argv, &i, "--port")) != NULL) {
            uint32_t port;
            if (cli_parse_u32(v, &port) != 0 || port == 0 || port > 65535) {
                fprintf(stderr, "consolet: --port takes a number from 1 to 65535, not \"%s\"\n", v);
                exit(EXIT_FAILED);
            }
            g.port = (uint16_t)port;
        } else if ((v = option_value(argc, argv, &i, "--exec")) != NULL) {
            g.exec_line = v;
        } else if ((v = option_value(argc, argv, &i, "--agent")) != NULL) {
            g.exec_agent = v;
            agent_given = 1;
        } else if ((v = option_value(argc, argv, &i, "--timeout")) != NULL) {
            char *end;
            errno = 0;
            double s = strtod(v, &end);
            if (end == v || *end != '\0' || errno != 0 || !(s >= 0) || s > 86400 * 365) {
                fprintf(stderr, "consolet: --timeout takes a number of seconds, not \"%s\"\n", v);
                exit(EXIT_FAILED);
            }
            g.timeout_s = s;
        } else if (strcmp(argv[i], "--raw") == 0) {
            g.raw = 1;
        } else {
            fprintf(stderr, "consolet: unknown argument \"%s\"\n", argv[i]);
            usage(stderr);
            exit(EXIT_FAILED);
        }
    }
    if (agent_given && g.exec_line == NULL) {
        fprintf(stderr, "consolet: --agent goes with --exec (a session picks with attach)\n");
        exit(EXIT_FAILED);
    }
}

/* Refuses an --exec line that the console could not run, before waiting for any agent. */
static void check_exec_line(void)
{
    size_t length = strlen(g.exec_line);
    if (length > CLI_MAX_LINE) {
        fprintf(stderr, "consolet: line refused: it has %zu bytes, an agent takes at most %d\n",
                length, CLI_MAX_LINE);
        exit(EXIT_FAILED);
    }
    const char *p = g.exec_line + strspn(g.exec_line, " \t");
    size_t word = strcspn(p, " \t");
    if (word == 0) {
        fprintf(stderr, "consolet: --exec needs a command line\n");
        exit(EXIT_FAILED);
    }
    static const char *const console_only[] = {"attach", "quit", "exit"};
    for (size_t i = 0; i < sizeof console_only / sizeof console_only[0]; i++) {
        if (word == strlen(console_only[i]) && strncmp(p, console_only[i], word) == 0) {
            fprintf(stderr, "consolet: \"%s\" has no use with --exec\n", console_only[i]);
            exit(EXIT_FAILED);
        }
    }
}

static char *history_path(void)
{
    const char *home = getenv("HOME");
    if (home == NULL || *home == '\0') {
        struct passwd *pw = getpwuid(geteuid());
        home = pw ? pw->pw_dir : NULL;
    }
    if (home == NULL)
        return NULL;
    char *path;
    if (asprintf(&path, "%s/.consolet_history", home) < 0)
        return NULL;
    return path;
}

int main(int argc, char **argv)
{
    parse_options(argc, argv);
    if (g.exec_line != NULL) {
        g.mode = MODE_EXEC;
        check_exec_line();
    } else {
        g.mode = isatty(STDIN_FILENO) ? MODE_TERMINAL : MODE_LINES;
    }
    g.escape = !g.raw && isatty(STDOUT_FILENO);
    install_signals();
    line_reader_init(&g.stdin_lines, STDIN_FILENO);

    int listen_fd = cli_open_server(g.port);
    if (listen_fd < 0) {
        fprintf(stderr, "consolet: cannot listen on 127.0.0.1:%u: %s\n", (unsigned)g.port,
                strerror(errno));
        return EXIT_FAILED;
    }
    fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
    fcntl(listen_fd, F_SETFD, FD_CLOEXEC);
    static const agents_events events = {
        .joined = on_agent_joined,
        .left = on_agent_left,
        .refused = on_refused,
        .output = on_output,
        .done = on_done,
        .input = on_input,
    };
    agents_init(listen_fd, g.port, &events);

    if (g.mode == MODE_EXEC) {
        set_deadline(&g.deadline, g.timeout_s);
        /* One reconnect delay and some slack: every running agent has tried by then. */
        set_deadline(&g.settled, CLI_RECONNECT_DELAY_MS / 1000.0 + 0.25);
    } else if (g.mode == MODE_TERMINAL) {
        /* The person's characters, not just ASCII, in the line editor. */
        setlocale(LC_CTYPE, "");
        char *path = history_path();
        term_open(path);
        free(path);
        say("consolet: listening on 127.0.0.1:%u; `help` lists the words, `quit` leaves",
            (unsigned)g.port);
    } else {
        say("consolet: listening on 127.0.0.1:%u", (unsigned)g.port);
    }

    run(listen_fd);
    if (g.mode == MODE_LINES && g.exit_code == EXIT_DONE && g.failed)
        g.exit_code = EXIT_FAILED;

    if (g.mode == MODE_TERMINAL)
        term_close();
    agents_close_all();
    close(listen_fd);
    fflush(stdout);
    return g.exit_code;
}
