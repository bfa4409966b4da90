/*
 * terminal.c - reading lines: libedit for a person, a plain reader for scripts.
 *
 * libedit runs in callback mode so that the event loop keeps serving agents while a line is
 * being edited. It owns the terminal only while a line is read; while a command runs the
 * terminal is in its normal mode, so Ctrl-C reaches the console as SIGINT.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <editline/readline.h>

#include "console_tool.h"

/* ---- a person at a terminal ---- */

static char *g_history_path;
static int g_reading;
static int g_reading_command;
static int g_line_ready;
static char *g_line;
static char g_prompt[256];

static void line_done(char *line)
{
    g_line_ready = 1;
    g_line = line;
}

void term_open(const char *history_path)
{
    /* The console has its own SIGINT handling; libedit must not install handlers of its own. */
    rl_catch_signals = 0;
    rl_catch_sigwinch = 1;
    rl_readline_name = "consolet";
    rl_initialize();
    using_history();
    stifle_history(1000);
    if (history_path != NULL) {
        g_history_path = strdup(history_path);
        read_history(g_history_path);
    }
}

void term_close(void)
{
    if (g_reading)
        term_stop_reading();
    if (g_history_path != NULL) {
        /* Created private before anything is written; libedit keeps the mode on rewrite. */
        int fd = open(g_history_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fchmod(fd, 0600);
            close(fd);
            write_history(g_history_path);
        }
        free(g_history_path);
        g_history_path = NULL;
    }
}

void term_read_line(const char *prompt, int is_command)
{
    snprintf(g_prompt, sizeof g_prompt, "%s", prompt);
    g_reading_command = is_command;
    g_line_ready = 0;
    g_reading = 1;
    rl_callback_handler_install(g_prompt, line_done);
}

void term_stop_reading(void)
{
    if (!g_reading)
        return;
    rl_callback_handler_remove();
    g_reading = 0;
}

int term_is_reading(void)
{
    return g_reading;
}

int term_feed(char **line)
{
    if (!g_reading)
        return 0;
    rl_callback_read_char();
    if (!g_line_ready)
        return 0;
    g_line_ready = 0;
    /* libedit leaves its edit mode once a line is complete; the caller decides what comes
     * next (a running command, or the next prompt). */
    term_stop_reading();
    if (g_line != NULL && g_reading_command && g_line[strspn(g_line, " \t")] != '\0')
        add_history(g_line);
    *line = g_line;
    g_line = NULL;
    return 1;
}

void term_message(const char *text)
{
    if (!g_reading) {
        printf("%s\n", text);
        fflush(stdout);
        return;
    }
    /* Over the prompt line: clear it, print, and let libedit draw prompt and text again. */
    printf("\r\033[K%s\n", text);
    fflush(stdout);
    rl_forced_update_display();
}

void term_set_prompt(const char *prompt)
{
    if (!g_reading || strcmp(prompt, g_prompt) == 0)
        return;
    snprintf(g_prompt, sizeof g_prompt, "%s", prompt);
    rl_set_prompt(g_prompt);
    printf("\r\033[K");
    fflush(stdout);
    rl_forced_update_display();
}

void term_cancel_line(void)
{
    if (!g_reading)
        return;
    int command = g_reading_command;
    char prompt[sizeof g_prompt];
    memcpy(prompt, g_prompt, sizeof prompt);
    rl_replace_line("", 0);
    printf("^C\n");
    fflush(stdout);
    term_stop_reading();
    term_read_line(prompt, command);
}

/* ---- scripts and pipes ---- */

void line_reader_init(line_reader *r, int fd)
{
    memset(r, 0, sizeof *r);
    r->fd = fd;
}

int line_reader_fill(line_reader *r)
{
    if (r->eof)
        return r->have == 0 && !r->overlong ? -1 : 0;
    if (r->have == sizeof r->buf) {
        if (memchr(r->buf, '\n', r->have) != NULL)
            return 0;
        /* Full without a newline: the line is longer than anything the console can send. */
        r->overlong = 1;
        r->have = 0;
    }
    ssize_t n = read(r->fd, r->buf + r->have, sizeof r->buf - r->have);
    if (n > 0)
        r->have += (size_t)n;
    else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
        r->eof = 1;
    return 0;
}

int line_reader_next(line_reader *r, char **line, size_t *length)
{
    char *nl = memchr(r->buf, '\n', r->have);
    if (nl == NULL && !(r->eof && (r->have > 0 || r->overlong)))
        return 0;
    size_t len = nl ? (size_t)(nl - r->buf) : r->have;
    size_t used = nl ? len + 1 : len;
    /* The caller uses the line before the next call; it is moved to the front first. */
    static char out[sizeof ((line_reader *)0)->buf + 1];
    memcpy(out, r->buf, len);
    out[len] = '\0';
    memmove(r->buf, r->buf + used, r->have - used);
    r->have -= used;
    if (r->overlong) {
        r->overlong = 0;
        return 2;
    }
    if (len > 0 && out[len - 1] == '\r')
        out[--len] = '\0';
    *line = out;
    *length = len;
    return 1;
}
