/*
 * console_host.c - a sample host process with a debug console.
 *
 *   console_host [--id N] [--name NAME]
 *
 * Starts the console agent, registers a few commands that between them use every output and
 * input helper of the library, and waits for SIGINT or SIGTERM. Run `consolet` next to it and
 * type `help`.
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "consolet.h"

static int g_id = 1;
static char g_name[CLI_AGENT_NAME_SIZE] = "console_host";

/* ---- printing ---- */

/* Buffered printing: the lines leave together at the end of the command. */
static int cmd_info(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    cli_print_buffer("agent id: %d\n", g_id);
    cli_print_buffer("agent name: %s\n", g_name);
    cli_print_buffer("process id: %ld\n", (long)getpid());
    return 0;
}

/* Immediate printing between buffered lines: each immediate print sends what is buffered
 * first, so the console sees the lines in the order they were printed. */
static int cmd_mixed(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    cli_print_buffer("1 buffered\n");
    cli_print("2 immediate\n");
    cli_print_buffer("3 buffered\n");
    cli_print_buffer("4 buffered\n");
    cli_print("5 immediate\n");
    return 0;
}

/* The words as the agent split them, one per line between brackets. */
static int cmd_echo(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        cli_print_buffer("[%s]\n", argv[i]);
    return 0;
}

/* Raw bytes: every byte value once, 0 to 255, NUL and control characters included. */
static int cmd_raw(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    unsigned char all[256];
    for (int i = 0; i < 256; i++)
        all[i] = (unsigned char)i;
    cli_send_buffer(all, sizeof all);
    return 0;
}

/* A memory dump of data this process owns. */
static const char g_sample[] = "console_host sample data, 40 bytes long!";

static int cmd_dump(int argc, char **argv)
{
    uint32_t length = (uint32_t)(sizeof g_sample - 1);
    if (argc > 1 && (cli_parse_u32(argv[1], &length) != 0 || length > sizeof g_sample - 1)) {
        cli_show_usage_and_error("dump takes a length from 0 to %u, not \"%s\"",
                                 (unsigned)(sizeof g_sample - 1), argv[1]);
        return -1;
    }
    cli_print_memory(g_sample, length);
    return 0;
}

/* N bytes of output, a line of 64 (63 characters and a newline) repeated and cut to N. */
static int cmd_bytes(int argc, char **argv)
{
    uint32_t total;
    if (argc != 2 || cli_parse_u32(argv[1], &total) != 0) {
        cli_show_usage_and_error("bytes takes one number");
        return -1;
    }
    static const char line[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-\n";
    char chunk[4096];
    for (size_t i = 0; i < sizeof chunk; i++)
        chunk[i] = line[i % 64];
    for (uint32_t sent = 0; sent < total;) {
        uint32_t n = total - sent < sizeof chunk ? total - sent : (uint32_t)sizeof chunk;
        /* The chunk repeats every 64 bytes and starts at a multiple of 4096. */
        cli_print_buffer("%.*s", (int)n, chunk);
        sent += n;
    }
    return 0;
}

/* ---- input ---- */

static int cmd_ask(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    char name[128];
    char colour[128];
    if (cli_get_input("your name? ", name, sizeof name) != 0) {
        cli_print("no answer\n");
        return -1;
    }
    cli_print_buffer("hello, %s\n", name);
    if (cli_get_input(NULL, colour, sizeof colour) != 0) {
        cli_print("no answer\n");
        return -1;
    }
    cli_print_buffer("%s likes %s\n", name, colour[0] ? colour : "nothing");
    return 0;
}

/* ---- errors with usage, numbers ---- */

static void sum_usage(cli_command *command, int flags)
{
    (void)flags;
    cli_print_buffer("usage: %s A B\n", command->name);
    cli_print_buffer("  adds two unsigned 32-bit numbers (decimal, 0x hex or 0 octal)\n");
}

static int cmd_sum(int argc, char **argv)
{
    uint32_t a, b;
    if (argc != 3) {
        cli_show_usage_and_error("sum takes two numbers, %d given", argc - 1);
        return -1;
    }
    if (cli_parse_u32(argv[1], &a) != 0 || cli_parse_u32(argv[2], &b) != 0) {
        cli_show_usage_and_error("not a number: %s", cli_parse_u32(argv[1], &a) ? argv[1] : argv[2]);
        return -1;
    }
    cli_print_buffer("%llu\n", (unsigned long long)a + b);
    return 0;
}

/* ---- options ---- */

static void opts_usage(cli_command *command, int flags)
{
    (void)flags;
    cli_print_buffer("usage: %s [-v] [-q] [-n NAME] [-l LETTERS] WORD...\n", command->name);
}

/* The option scanner, and the letter set for the -l option's letters. */
static int cmd_opts(int argc, char **argv)
{
    cli_option_state st;
    memset(&st, 0, sizeof st);
    uint32_t flags = 0;
    uint32_t letters = 0;
    const char *name = "-";
    int c;
    int words = 0;
    while ((c = cli_get_option(argc, argv, "vqn:l:", &st)) != -1) {
        switch (c) {
        case 'v':
        case 'q':
            cli_set_option(&flags, c);
            break;
        case 'n':
            name = st.optarg;
            break;
        case 'l':
            for (const char *p = st.optarg; *p; p++)
                cli_set_option(&letters, (unsigned char)*p);
            break;
        case 1:
            cli_print_buffer("word: %s\n", st.optarg);
            words++;
            break;
        default:
            cli_show_usage_and_error("%s", st.errmsg);
            return -1;
        }
    }
    cli_print_buffer("verbose: %s\n", cli_test_option(flags, 'v') ? "yes" : "no");
    cli_print_buffer("quiet: %s\n", cli_test_option(flags, 'q') ? "yes" : "no");
    cli_print_buffer("name: %s\n", name);
    cli_print_buffer("letters: ");
    for (int l = 'a'; l <= 'z'; l++)
        if (cli_test_option(letters, l))
            cli_print_buffer("%c", l);
    cli_print_buffer(" (mask 0x%08x)\n", (unsigned)letters);
    cli_print_buffer("words: %d\n", words);
    return 0;
}

/* ---- a slow command ---- */

static int cmd_sleep(int argc, char **argv)
{
    uint32_t ms;
    if (argc != 2 || cli_parse_u32(argv[1], &ms) != 0) {
        cli_show_usage_and_error("sleep takes a number of milliseconds");
        return -1;
    }
    cli_print("sleeping %u ms\n", (unsigned)ms);
    cli_sleep_ms(ms);
    cli_print("awake\n");
    return 0;
}

/* ---- start-up ---- */

static const cli_command g_commands[] = {
    {"info", "buffered lines: id, name and process id", cmd_info, NULL},
    {"mixed", "buffered and immediate lines, in order", cmd_mixed, NULL},
    {"echo", "the words of the line, one per line", cmd_echo, NULL},
    {"raw", "the 256 byte values as raw output", cmd_raw, NULL},
    {"dump", "hex dump of sample data [LENGTH]", cmd_dump, NULL},
    {"bytes", "N bytes of output", cmd_bytes, NULL},
    {"ask", "asks two questions", cmd_ask, NULL},
    {"sum", "adds two numbers", cmd_sum, sum_usage},
    {"opts", "the option scanner", cmd_opts, opts_usage},
    {"sleep", "sleeps MS milliseconds", cmd_sleep, NULL},
};

static void host_usage(void)
{
    fprintf(stderr, "usage: console_host [--id N] [--name NAME]\n");
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--id") == 0 && i + 1 < argc) {
            uint32_t id;
            if (cli_parse_u32(argv[++i], &id) != 0 || id == 0 || id > 0x7fffffff) {
                fprintf(stderr, "console_host: --id takes a number from 1 to 2147483647\n");
                return 1;
            }
            g_id = (int)id;
        } else if (strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
            snprintf(g_name, sizeof g_name, "%s", argv[++i]);
        } else {
            host_usage();
            return 1;
        }
    }

    /* The agent thread inherits this mask, so the two signals reach only sigwait below. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    for (size_t i = 0; i < sizeof g_commands / sizeof g_commands[0]; i++) {
        if (cli_register_command(&g_commands[i]) != 0) {
            fprintf(stderr, "console_host: cannot register %s\n", g_commands[i].name);
            return 1;
        }
    }
    if (consolet_init(g_id, g_name) != 0) {
        fprintf(stderr, "console_host: cannot start the console agent\n");
        return 1;
    }
    fprintf(stderr, "console_host: agent %d \"%s\" started\n", g_id, g_name);

    int signo = 0;
    sigwait(&stop, &signo);
    consolet_destroy(g_id);
    fprintf(stderr, "console_host: stopped by signal %d\n", signo);
    return 0;
}
