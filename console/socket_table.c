/*
 * socket_table.c - the reader of the kernel's TCP socket tables (see socket_table.h).
 *
 * Streams the tables through a fixed line buffer: no heap, so the agent can use it inside any
 * host, and a table of any size costs the same memory.
 */
#define _POSIX_C_SOURCE 200809L

#include "socket_table.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

/* ---- one line ----------------------------------------------------------------------------- */

/* Exactly `length` hexadecimal digits (1 to 8) of either case. */
static int parse_hex(const char *text, size_t length, uint32_t *value)
{
    if (length == 0 || length > 8)
        return -1;
    uint32_t result = 0;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = (unsigned)(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = (unsigned)(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = (unsigned)(c - 'a' + 10);
        else
            return -1;
        result = result << 4 | digit;
    }
    *value = result;
    return 0;
}

/* Decimal digits only, no sign, within `max`. */
static int parse_decimal(const char *text, size_t length, unsigned long long max,
                         unsigned long long *value)
{
    if (length == 0 || length > 20)
        return -1;
    unsigned long long result = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        unsigned digit = (unsigned)(text[i] - '0');
        if (result > (max - digit) / 10)
            return -1;
        result = result * 10 + digit;
    }
    *value = result;
    return 0;
}

/* The word of ::ffff:0:0 that holds the bytes 00 00 ff ff, as the kernel prints it here. */
static uint32_t mapped_prefix_word(void)
{
    static const unsigned char bytes[4] = {0x00, 0x00, 0xff, 0xff};
    uint32_t word;
    memcpy(&word, bytes, sizeof word);
    return word;
}

/* "AAAAAAAA:PPPP" or, IPv4-mapped, "0000000000000000FFFF0000AAAAAAAA:PPPP". Sets *width to the
 * number of address digits (8 or 32). */
static int parse_endpoint(const char *text, size_t length, uint32_t *addr, uint16_t *port,
                          size_t *width)
{
    const char *colon = memchr(text, ':', length);
    if (colon == NULL)
        return -1;
    size_t digits = (size_t)(colon - text);
    uint32_t port_value;
    if (length - digits - 1 != 4 || parse_hex(colon + 1, 4, &port_value) != 0)
        return -1;
    if (digits == 8) {
        if (parse_hex(text, 8, addr) != 0)
            return -1;
    } else if (digits == 32) {
        uint32_t words[4];
        for (int i = 0; i < 4; i++)
            if (parse_hex(text + 8 * i, 8, &words[i]) != 0)
                return -1;
        if (words[0] != 0 || words[1] != 0 || words[2] != mapped_prefix_word())
            return -1;
        *addr = words[3];
    } else {
        return -1;
    }
    *port = (uint16_t)port_value;
    *width = digits;
    return 0;
}

int cli_socket_entry_parse(const char *line, size_t length, cli_socket_entry *entry)
{
    if (line == NULL || entry == NULL)
        return -1;
    enum { COLUMNS = 10 };
    const char *column[COLUMNS];
    size_t column_length[COLUMNS];
    int count = 0;
    size_t i = 0;
    while (count < COLUMNS) {
        while (i < length && (line[i] == ' ' || line[i] == '\t'))
            i++;
        if (i == length)
            break;
        column[count] = line + i;
        while (i < length && line[i] != ' ' && line[i] != '\t')
            i++;
        column_length[count] = (size_t)(line + i - column[count]);
        count++;
    }
    /* sl, local, remote, state, tx:rx queues, timer, retransmits, uid, timeout, inode. */
    if (count < 8)
        return -1;
    cli_socket_entry parsed;
    size_t local_width, remote_width;
    uint32_t state;
    unsigned long long uid, inode = 0;
    if (parse_endpoint(column[1], column_length[1], &parsed.local_addr, &parsed.local_port,
                       &local_width) != 0 ||
        parse_endpoint(column[2], column_length[2], &parsed.remote_addr, &parsed.remote_port,
                       &remote_width) != 0 ||
        local_width != remote_width || column_length[3] != 2 ||
        parse_hex(column[3], 2, &state) != 0 ||
        parse_decimal(column[7], column_length[7], UINT32_MAX, &uid) != 0)
        return -1;
    if (count > 9 && parse_decimal(column[9], column_length[9], (unsigned long)-1, &inode) != 0)
        inode = 0;
    parsed.state = state;
    parsed.uid = (uint32_t)uid;
    parsed.inode = (unsigned long)inode;
    *entry = parsed;
    return 0;
}

/* ---- a search ----------------------------------------------------------------------------- */

static int entry_matches(const cli_socket_entry *entry, const cli_socket_key *key)
{
    return entry->state != CLI_TCP_TIME_WAIT &&
           (key->state == 0 || entry->state == key->state) &&
           entry->local_addr == key->local_addr && entry->local_port == key->local_port &&
           entry->remote_addr == key->remote_addr && entry->remote_port == key->remote_port;
}

static void take_line(cli_socket_search *search)
{
    cli_socket_entry entry;
    if (!search->found && !search->line_too_long &&
        cli_socket_entry_parse(search->line, search->line_length, &entry) == 0 &&
        entry_matches(&entry, &search->key)) {
        search->found = 1;
        search->entry = entry;
    }
    search->line_length = 0;
    search->line_too_long = 0;
}

void cli_socket_search_begin(cli_socket_search *search, const cli_socket_key *key)
{
    memset(search, 0, sizeof *search);
    search->key = *key;
}

void cli_socket_search_feed(cli_socket_search *search, const char *data, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (data[i] == '\n')
            take_line(search);
        else if (search->line_length < sizeof search->line)
            search->line[search->line_length++] = data[i];
        else
            search->line_too_long = 1;
    }
}

void cli_socket_search_end(cli_socket_search *search)
{
    if (search->line_length > 0 || search->line_too_long)
        take_line(search);
}

int cli_socket_find_in_text(const char *text, size_t length, const cli_socket_key *key,
                            cli_socket_entry *entry)
{
    if (text == NULL || key == NULL || entry == NULL)
        return -1;
    cli_socket_search search;
    cli_socket_search_begin(&search, key);
    cli_socket_search_feed(&search, text, length);
    cli_socket_search_end(&search);
    if (!search.found)
        return -1;
    *entry = search.entry;
    return 0;
}

/* Searches one table file. Returns 1 when found, 0 when not (or unreadable). */
static int search_file(const char *path, cli_socket_search *search)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        cli_socket_search_feed(search, chunk, (size_t)got);
        if (search->found)
            break;
    }
    close(fd);
    cli_socket_search_end(search);
    return search->found;
}

int cli_socket_find(const cli_socket_key *key, cli_socket_entry *entry)
{
    if (key == NULL || entry == NULL)
        return -1;
    static const char *const tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
    for (size_t i = 0; i < sizeof tables / sizeof tables[0]; i++) {
        cli_socket_search search;
        cli_socket_search_begin(&search, key);
        if (search_file(tables[i], &search)) {
            *entry = search.entry;
            return 0;
        }
    }
    return -1;
}
