/*
 * terminal.c - reading lines: libedit for a person, a plain reader for scripts.
 *
 * libedit's own API in unbuffered mode: each call of el_wgets() handles what one key press
 * sent and returns, so the event loop keeps serving agents while a line is being edited.
 * (Its readline-style callback wrapper keeps a pointer into a conversion buffer that it
 * reallocates, and corrupts the heap once a line passes a few thousand characters; the wide
 * interface used here converts nothing.) libedit owns the terminal only while a line is read;
 * while a command runs the terminal is in its normal mode, so Ctrl-C reaches the console as
 * SIGINT.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

#include "console_tool.h"

/* ---- a person at a terminal ---- */

static EditLine *g_el;
static HistoryW *g_history;
static char *g_history_path;
static int g_reading;
static int g_reading_command;
static char g_prompt[256];

static char *prompt_text(EditLine *el)
{
    (void)el;
    return g_prompt;
}

void term_open(const char *history_path)
{
    g_el = el_init("consolet", stdin, stdout, stderr);
    if (g_el == NULL) {
        fprintf(stderr, "consolet: cannot set up line editing\n");
        exit(1);
    }
    el_set(g_el, EL_EDITOR, "emacs");
    el_set(g_el, EL_PROMPT, prompt_text);
    g_history = history_winit();
    if (g_history != NULL) {
        HistEventW ev;
        history_w(g_history, &ev, H_SETSIZE, 1000);
        el_wset(g_el, EL_HIST, history_w, g_history);
        if (history_path != NULL) {
            g_history_path = strdup(history_path);
            history_w(g_history, &ev, H_LOAD, g_history_path);
        }
    }
}

void term_close(void)
{
    if (g_reading)
        term_stop_reading();
    if (g_history != NULL && g_history_path != NULL) {
        /* Created private before anything is written; libedit keeps the mode on rewrite. */
        int fd = open(g_history_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fchmod(fd, 0600);
            close(fd);
            HistEventW ev;
            history_w(g_history, &ev, H_SAVE, g_history_path);
        }
    }
    free(g_history_path);
    g_history_path = NULL;
    if (g_history != NULL)
        history_wend(g_history);
    g_history = NULL;
    if (g_el != NULL)
        el_end(g_el);
    g_el = NULL;
}

void term_read_line(const char *prompt, int is_command)
{
    snprintf(g_prompt, sizeof g_prompt, "%s", prompt);
    g_reading_command = is_command;
    g_reading = 1;
    /* Entering unbuffered mode puts the terminal in edit mode, clears the line and draws the
     * prompt. */
    el_set(g_el, EL_UNBUFFERED, 1);
}

void term_stop_reading(void)
{
    if (!g_reading)
        return;
    el_set(g_el, EL_UNBUFFERED, 0);
    g_reading = 0;
}

int term_is_reading(void)
{
    return g_reading;
}

/* The line in the locale's multibyte form, without the newline. */
static char *to_multibyte(const wchar_t *w, size_t n)
{
    char *out = malloc(n * MB_CUR_MAX + 1);
    if (out == NULL)
        return NULL;
    size_t len = 0;
    mbstate_t st;
    memset(&st, 0, sizeof st);
    for (size_t i = 0; i < n; i++) {
        size_t k = wcrtomb(out + len, w[i], &st);
        if (k == (size_t)-1) {
            out[len++] = '?';
            memset(&st, 0, sizeof st);
        } else {
            len += k;
        }
    }
    out[len] = '\0';
    return out;
}

/* A Ctrl-C makes the terminal throw away typed input that was not yet read, possibly after
 * poll() reported it readable; el_wgets() would then block in read() until the next key.
 * True when the input has gone that way: nothing queued and no hang-up to report either. */
static int typed_input_flushed(void)
{
    int queued = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &queued) != 0 || queued > 0)
        return 0;
    struct pollfd p = {.fd = STDIN_FILENO, .events = POLLIN};
    return poll(&p, 1, 0) == 0;
}

int term_feed(char **line)
{
    if (!g_reading || typed_input_flushed())
        return 0;
    int count = 0;
    const wchar_t *w = el_wgets(g_el, &count);
    int eof = 0;
    if (w == NULL || count <= 0) {
        /* In unbuffered mode every key that leaves the line empty (an erase, a cursor move, a
         * redraw, a refused key) comes back as NULL with -1; only end of file, Ctrl-D on an
         * empty line, comes back with 0. A terminal that went away is seen by the event loop
         * as a hang-up, never here. */
        if (count != 0)
            return 0;
        eof = 1;
    } else if (count == 1 && w[0] == 4) {
        eof = 1; /* Ctrl-D on an empty line */
    } else if (w[count - 1] != L'\n' && w[count - 1] != L'\r') {
        return 0;
    }
    char *text = eof ? NULL : to_multibyte(w, (size_t)count - 1);
    term_stop_reading();
    /* Refused lines stay out: an agent never sees more than CLI_MAX_LINE bytes anyway. */
    if (text != NULL && g_reading_command && g_history != NULL &&
        text[strspn(text, " \t")] != '\0' && strlen(text) <= CLI_MAX_LINE) {
        HistEventW ev;
        wchar_t *entry = malloc((size_t)count * sizeof *entry);
        if (entry != NULL) {
            wmemcpy(entry, w, (size_t)count - 1);
            entry[count - 1] = L'\0';
            history_w(g_history, &ev, H_ENTER, entry);
        }
        free(entry);
    }
    *line = text;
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
    el_set(g_el, EL_REFRESH);
}

void term_set_prompt(const char *prompt)
{
    if (!g_reading || strcmp(prompt, g_prompt) == 0)
        return;
    snprintf(g_prompt, sizeof g_prompt, "%s", prompt);
    printf("\r\033[K");
    fflush(stdout);
    el_set(g_el, EL_REFRESH);
}

void term_cancel_line(void)
{
    if (!g_reading)
        return;
    printf("^C\n");
    fflush(stdout);
    /* Leaving and entering unbuffered mode again starts an empty line. */
    el_set(g_el, EL_UNBUFFERED, 0);
    el_set(g_el, EL_UNBUFFERED, 1);
}

void term_resize(void)
{
    if (g_el != NULL)
        el_resize(g_el);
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
