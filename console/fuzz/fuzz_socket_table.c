/* Reads arbitrary text as a kernel socket table: the search must give the same answer whether
 * the text comes whole or in pieces of any size, and every entry it finds must match its key
 * and must parse again to the same fields. The first 4 bytes pick the piece size and the key
 * (its ports), so the fuzzer can steer the search toward lines it has built. */
#include <stdint.h>
#include <stdlib.h>

#include "socket_table.h"

static void search_in_pieces(const char *text, size_t size, size_t piece,
                             const cli_socket_key *key, cli_socket_search *search)
{
    cli_socket_search_begin(search, key);
    for (size_t at = 0; at < size; at += piece)
        cli_socket_search_feed(search, text + at, size - at < piece ? size - at : piece);
    cli_socket_search_end(search);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4 || size > 65536)
        return 0;
    size_t piece = (size_t)data[0] % 200 + 1;
    cli_socket_key key = {
        .local_addr = 0x0100007Fu,  /* 127.0.0.1 as the kernel prints it here */
        .local_port = (uint16_t)(data[1] << 8 | data[2]),
        .remote_addr = 0x0100007Fu,
        .remote_port = 0x1B5A,      /* 7002 */
        .state = data[3] & 1 ? 0 : 0x0A,
    };
    const char *text = (const char *)data + 4;
    size -= 4;

    cli_socket_entry whole;
    int found = cli_socket_find_in_text(text, size, &key, &whole) == 0;
    cli_socket_search search;
    search_in_pieces(text, size, piece, &key, &search);
    if (search.found != found)
        abort();
    if (!found)
        return 0;
    const cli_socket_entry *e = &search.entry;
    if (e->local_addr != whole.local_addr || e->local_port != whole.local_port ||
        e->remote_addr != whole.remote_addr || e->remote_port != whole.remote_port ||
        e->state != whole.state || e->uid != whole.uid || e->inode != whole.inode)
        abort();
    if (whole.local_addr != key.local_addr || whole.local_port != key.local_port ||
        whole.remote_addr != key.remote_addr || whole.remote_port != key.remote_port ||
        whole.state == CLI_TCP_TIME_WAIT || (key.state != 0 && whole.state != key.state))
        abort();
    return 0;
}
