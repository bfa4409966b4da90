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

#include "console_tool.h"

enum mode {
    MODE_TERMINAL, /* a person at a terminal: line editing, history, Ctrl-C */
    MODE_LINES,    /* standard input is a pipe or file: one line after the other */
    MODE_EXEC,     /* --exec: one line on one agent, then exit */
};

enum exit_code { EXIT_DONE = 0, EXIT_FAILED = 1, EXIT_NO_AGENT = 2 };

static const char *const CONSOLE_WORDS =
    "console words:\n"
    " ls               list the connected agents (id, name, since when)\n"
    " attach ID|NAME   send the following lines to that agent\n"
    " help             the agent's commands, then this list\n"
    " quit, exit       leave the console\n";

static struct {
    enum mode mode;
    uint16_t port;
    const char *exec_line;
    const char *exec_agent;  /* NULL: the first agent that appears */
    double timeout_s;
    struct timespec deadline;
    int signal_pipe[2];
    int quit;
    int exit_code;
    unsigned attached;       /* serial of the agent picked with attach, 0 for none */
    uint32_t next_seq;
    int stdin_eof;
    line_reader stdin_lines;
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

/* Comings and goings: the person's business, not a script's. */
#define note(...)                                                                                \
    do {                                                                                         \
        if (g.mode != MODE_EXEC)                                                                 \
            say(__VA_ARGS__);                                                                    \
    } while (0)

static int write_all(int fd, const void *data, size_t length)
{
    const char *p = data;
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        length -= (size_t)n;
    }
    return 0;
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

/* Finds the agent that `wanted` names: an id first, a name otherwise. Returns the agent, or
 * NULL with *count the number of matches (0 or more than 1). */
static agent *find_agent(const char *wanted, int *count)
{
    uint32_t id;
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
            if (g.mode == MODE_EXEC)
                printf("  %10s  %-24s  %s\n", "id", "name", "since");
            else
                say("  %10s  %-24s  %s", "id", "name", "since");
        }
        char since[32];
        strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", localtime(&a->since));
        snprintf(text, sizeof text, "%c %10u  %-24s  %s (%lds ago)", a == target ? '*' : ' ',
                 (unsigned)a->id, a->name, since, (long)(time(NULL) - a->since));
        if (g.mode == MODE_EXEC)
            printf("%s\n", text);
        else
            say("%s", text);
    }
    if (shown == 0 && g.mode != MODE_EXEC)
        say("no agents connected");
    fflush(stdout);
}

static void attach(const char *wanted)
{
    if (*wanted == '\0') {
        agent *a = target_agent();
        if (a != NULL)
            say("lines go to agent %u \"%s\"", (unsigned)a->id, a->name);
        else
            say("no agent picked; attach ID|NAME (ls lists them)");
        return;
    }
    int count;
    agent *a = find_agent(wanted, &count);
    if (a == NULL) {
        if (count > 1)
            say("%d agents answer to \"%s\"; ls shows their ids and names", count, wanted);
        else
            say("no agent \"%s\" (ls lists them)", wanted);
        return;
    }
    g.attached = a->serial;
    say("attached to agent %u \"%s\"", (unsigned)a->id, a->name);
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
    if (g.mode == MODE_TERMINAL)
        term_stop_reading();
    /* A failed send drops the agent, which ends this request through tool_on_agent_left. */
    agents_send(a, CLI_MSG_EXEC, g_req.seq, line, length);
}

static void finish_request(int failed)
{
    int help = g_req.help && !failed;
    if (g.mode == MODE_TERMINAL) {
        /* Normally nothing is being read here; an agent that ends a command while its own
         * input request is open must not turn the half-typed answer into a command. */
        term_stop_reading();
        if (!g_req.last_newline)
            write_all(STDOUT_FILENO, "\n", 1);
    }
    g_req.agent = 0;
    g_req.prompting = 0;
    if (help)
        write_all(STDOUT_FILENO, CONSOLE_WORDS, strlen(CONSOLE_WORDS));
    if (g.mode == MODE_EXEC) {
        g.exit_code = failed ? EXIT_FAILED : EXIT_DONE;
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
        attach(wanted);
        refresh_prompt();
        return;
    }
    int help = strcmp(word, "help") == 0;
    if (length > CLI_MAX_LINE) {
        say("line refused: it has %zu bytes, an agent takes at most %d", length, CLI_MAX_LINE);
        return;
    }
    agent *a = target_agent();
    if (a == NULL) {
        if (help) {
            write_all(STDOUT_FILENO, CONSOLE_WORDS, strlen(CONSOLE_WORDS));
            say("(no agent picked: its commands are listed once you attach to one)");
        } else if (agents_count_greeted() == 0) {
            say("no agent connected; nothing ran");
        } else {
            say("%d agents connected; pick one with attach ID|NAME (ls lists them)",
                agents_count_greeted());
        }
        return;
    }
    send_exec(a, line, length, help);
}

/* The person gave up waiting (Ctrl-C). The agent may still be running the command. */
static void abandon_request(void)
{
    agent *a = agents_by_serial(g_req.agent);
    /* An agent waiting for input discards every exec frame until its reply comes, so it gets
     * an empty line now rather than swallowing the person's next command. */
    if (a != NULL && g_req.prompting)
        agents_send(a, CLI_MSG_INPUT_REPLY, g_req.seq, "", 0);
    g_req.agent = 0;
    g_req.prompting = 0;
    say("(stopped waiting; later output of that command is dropped)");
    go_idle();
}

static void answer_input(const char *line, size_t length)
{
    if (length > CLI_FRAME_MAX_PAYLOAD) {
        say("input refused: it has %zu bytes, a reply takes at most %d", length,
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
static int exec_agent_matches(const agent *a)
{
    if (g.exec_agent == NULL)
        return 1;
    uint32_t id;
    if (cli_parse_u32(g.exec_agent, &id) == 0 && a->id == id)
        return 1;
    return strcmp(a->name, g.exec_agent) == 0;
}

void tool_on_agent_joined(agent *a)
{
    note("agent %u \"%s\" joined", (unsigned)a->id, a->name);
    if (g.mode != MODE_EXEC) {
        refresh_prompt();
        return;
    }
    if (g_req.agent != 0 || g.quit || !exec_agent_matches(a))
        return;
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

void tool_on_agent_left(agent *a, const char *why)
{
    if (!a->greeted) {
        if (why != NULL)
            note("dropped a connection from 127.0.0.1:%u: %s", (unsigned)a->peer_port, why);
        return;
    }
    if (why != NULL)
        note("agent %u \"%s\" dropped: %s", (unsigned)a->id, a->name, why);
    else
        note("agent %u \"%s\" left", (unsigned)a->id, a->name);
    if (g.attached == a->serial)
        g.attached = 0;
    if (g_req.agent == a->serial) {
        if (g.mode == MODE_TERMINAL && !g_req.last_newline)
            write_all(STDOUT_FILENO, "\n", 1);
        g_req.last_newline = 1;
        say("the connection to agent %u \"%s\" ended during the command", (unsigned)a->id,
            a->name);
        /* The slot is released after this report; going idle must not see it as a target. */
        a->greeted = 0;
        finish_request(1);
        return;
    }
    a->greeted = 0;
    refresh_prompt();
}

void tool_on_refused(const char *why)
{
    note("%s", why);
}

void tool_on_output(agent *a, uint32_t seq, const unsigned char *data, size_t length)
{
    if (g_req.agent != a->serial || g_req.seq != seq || length == 0)
        return;
    if (write_all(STDOUT_FILENO, data, length) != 0 && g.mode == MODE_EXEC) {
        g.exit_code = EXIT_FAILED;
        g.quit = 1;
    }
    g_req.last_newline = data[length - 1] == '\n';
}

void tool_on_done(agent *a, uint32_t seq)
{
    if (g_req.agent == a->serial && g_req.seq == seq)
        finish_request(0);
}

void tool_on_input(agent *a, uint32_t seq, const char *prompt)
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
        term_read_line(prompt, 0);
        break;
    case MODE_LINES:
        write_all(STDOUT_FILENO, prompt, strlen(prompt));
        break;
    case MODE_EXEC:
        fprintf(stderr, "%s", prompt);
        fflush(stderr);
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
        if (g.quit || (g_req.agent != 0 && !g_req.prompting))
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
                say("line refused: longer than %d bytes", CLI_MAX_LINE);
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
    if (write(g.signal_pipe[1], &b, 1) < 0) {
        /* A full pipe already holds a pending wake-up. */
    }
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
        return !g.stdin_lines.eof && (g_req.agent == 0 || g_req.prompting);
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
            timeout = ms_until(&g.deadline);
            if (timeout == 0) {
                if (g.exec_agent != NULL)
                    say("no agent \"%s\" appeared within %g s", g.exec_agent, g.timeout_s);
                else
                    say("no agent appeared within %g s", g.timeout_s);
                g.exit_code = EXIT_NO_AGENT;
                break;
            }
        } else if (g_req.agent != 0) {
            exec_waiting = 0;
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
                if (fds[2].revents & POLLIN)
                    on_terminal_input();
                else
                    g.quit = 1; /* the terminal went away */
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
            "usage: consolet [--port N]\n"
            "       consolet --exec LINE [--agent ID|NAME] [--timeout SECONDS] [--port N]\n"
            "\n"
            "Listens on 127.0.0.1 (port %d) for the agents of host processes and sends them\n"
            "command lines. Without --exec it reads lines from the terminal (or from standard\n"
            "input); `help` lists the console's own words.\n"
            "\n"
            "--exec LINE       wait for the agent (default: the first to appear), run LINE on it,\n"
            "                  write its output to standard output, and exit\n"
            "--agent ID|NAME   the agent for --exec\n"
            "--timeout SECONDS how long --exec waits for its agent (default 5)\n"
            "--port N          listen on port N instead\n"
            "\n"
            "Input requests of an --exec command are answered from standard input, one line\n"
            "each; at its end they get an empty line. Exit status: 0 when the command ran, 2 when\n"
            "no matching agent appeared in time, 1 for any other failure.\n",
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
    int agent_or_timeout = 0;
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
            agent_or_timeout = 1;
        } else if ((v = option_value(argc, argv, &i, "--timeout")) != NULL) {
            char *end;
            errno = 0;
            double s = strtod(v, &end);
            if (end == v || *end != '\0' || errno != 0 || !(s >= 0) || s > 86400 * 365) {
                fprintf(stderr, "consolet: --timeout takes a number of seconds, not \"%s\"\n", v);
                exit(EXIT_FAILED);
            }
            g.timeout_s = s;
            agent_or_timeout = 1;
        } else {
            fprintf(stderr, "consolet: unknown argument \"%s\"\n", argv[i]);
            usage(stderr);
            exit(EXIT_FAILED);
        }
    }
    if (agent_or_timeout && g.exec_line == NULL) {
        fprintf(stderr, "consolet: --agent and --timeout go with --exec\n");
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
    agents_init(listen_fd, g.port);

    if (g.mode == MODE_EXEC) {
        clock_gettime(CLOCK_MONOTONIC, &g.deadline);
        double whole = floor(g.timeout_s);
        g.deadline.tv_sec += (time_t)whole;
        g.deadline.tv_nsec += (long)((g.timeout_s - whole) * 1e9);
        if (g.deadline.tv_nsec >= 1000000000L) {
            g.deadline.tv_sec++;
            g.deadline.tv_nsec -= 1000000000L;
        }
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

    if (g.mode == MODE_TERMINAL)
        term_close();
    agents_close_all();
    close(listen_fd);
    fflush(stdout);
    return g.exit_code;
}
