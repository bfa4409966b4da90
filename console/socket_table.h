/*
 * socket_table.h - the kernel's TCP socket tables (/proc/net/tcp and /proc/net/tcp6), read to
 * learn which user owns the other end of a loopback connection.
 *
 * The agent checks its console and the console tool checks its agents with this one reader.
 * It is compiled into libconsolet with hidden visibility (nothing here is part of its API) and
 * reaches the tool through the static build of the library.
 *
 * The kernel prints one socket per line: "sl: LOCAL REMOTE st tx:rx tr:when retrnsmt uid
 * timeout inode ...". An address is the hexadecimal of each 32-bit word as it lies in memory
 * (8 digits for IPv4, 32 for IPv6), a port 4 hexadecimal digits, the state 2. IPv4 addresses
 * here are kept as those words, i.e. in network byte order as struct in_addr holds them; an
 * IPv6 entry counts as IPv4 when both of its addresses are IPv4-mapped (::ffff:a.b.c.d, the
 * form of a dual-stack socket) and is never matched otherwise.
 */
#ifndef CLI_SOCKET_TABLE_H
#define CLI_SOCKET_TABLE_H

#include <stddef.h>
#include <stdint.h>

#define CLI_TCP_ESTABLISHED 0x01
#define CLI_TCP_SYN_RECV 0x03
#define CLI_TCP_TIME_WAIT 0x06
#define CLI_TCP_LISTEN 0x0A

/* Lines longer than this are passed over (the kernel's lines are under 200 bytes). */
#define CLI_SOCKET_LINE_MAX 512

/* One line of a table. */
typedef struct cli_socket_entry {
    uint32_t local_addr;           /* network byte order */
    uint16_t local_port;           /* host byte order */
    uint32_t remote_addr;
    uint16_t remote_port;
    unsigned state;
    uint32_t uid;
    unsigned long inode;           /* 0 when the line has no (numeric) inode column */
} cli_socket_entry;

/* Which socket is looked for: its own (local) end, the other (remote) end, and a state (0 for
 * any). TIME_WAIT entries are always passed over: they are what is left of a closed
 * connection, owned by nobody, and the kernel lists them with uid 0. */
typedef struct cli_socket_key {
    uint32_t local_addr;
    uint16_t local_port;
    uint32_t remote_addr;
    uint16_t remote_port;
    unsigned state;
} cli_socket_key;

/* A search fed with table text in pieces of any size (lines may be split anywhere). The first
 * entry that matches the key wins. */
typedef struct cli_socket_search {
    cli_socket_key key;
    int found;
    cli_socket_entry entry;        /* the match, when found */
    char line[CLI_SOCKET_LINE_MAX];
    size_t line_length;
    int line_too_long;
} cli_socket_search;

/* Parses one line (without its newline; `length` bytes, no NUL needed). Returns 0 with *entry
 * filled, or -1 for a heading, a malformed or short line (fewer than eight columns, up to the
 * uid), or an IPv6 entry that is not IPv4-mapped. */
int cli_socket_entry_parse(const char *line, size_t length, cli_socket_entry *entry);

void cli_socket_search_begin(cli_socket_search *search, const cli_socket_key *key);
void cli_socket_search_feed(cli_socket_search *search, const char *data, size_t length);
/* Takes a last line that has no newline. */
void cli_socket_search_end(cli_socket_search *search);

/* The whole search over `length` bytes of table text. Returns 0 with *entry set, or -1. */
int cli_socket_find_in_text(const char *text, size_t length, const cli_socket_key *key,
                            cli_socket_entry *entry);

/* The search over /proc/net/tcp, then /proc/net/tcp6. Returns 0 with *entry set, or -1 when
 * no entry matches or neither table can be read. Uses no heap. */
int cli_socket_find(const cli_socket_key *key, cli_socket_entry *entry);

#endif /* CLI_SOCKET_TABLE_H */
