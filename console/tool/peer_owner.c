/*
 * peer_owner.c - which user owns the other end of a loopback TCP connection.
 *
 * Both ends of a loopback connection live in this machine's (or this network namespace's)
 * socket tables, so the peer's socket is the entry whose local address is the address and port
 * that accept() reported for the peer, and whose remote address is our listening address. The
 * kernel lists addresses as the hexadecimal of the 32-bit words as they lie in memory, ports in
 * plain hexadecimal, the owner's uid in the eighth column and the socket's inode in the
 * tenth; the process that holds that inode open is found among the descriptors under /proc.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "console_tool.h"

/* Compares one "ADDRESS:PORT" column of the table against an IPv4 address, also in its
 * IPv4-mapped IPv6 form (::ffff:a.b.c.d) for sockets made as IPv6 dual-stack. */
static int column_is(const char *col, size_t col_len, uint32_t addr, uint16_t port)
{
    char v4[32], v6[64];
    snprintf(v4, sizeof v4, "%08X:%04X", (unsigned)addr, (unsigned)port);
    /* The words of ::ffff:a.b.c.d as the kernel prints them: 0, 0, the bytes 00 00 ff ff read
     * as one word of this machine, then the address word. */
    const unsigned char ffff[4] = {0x00, 0x00, 0xff, 0xff};
    uint32_t mapped_word;
    memcpy(&mapped_word, ffff, sizeof mapped_word);
    snprintf(v6, sizeof v6, "0000000000000000%08X%08X:%04X", (unsigned)mapped_word,
             (unsigned)addr, (unsigned)port);
    return (col_len == strlen(v4) && strncasecmp(col, v4, col_len) == 0) ||
           (col_len == strlen(v6) && strncasecmp(col, v6, col_len) == 0);
}

/* Splits off the next white-space separated column of a line. */
static const char *next_column(const char *p, size_t *len)
{
    while (*p == ' ' || *p == '\t')
        p++;
    const char *start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n')
        p++;
    *len = (size_t)(p - start);
    return start;
}

/* A column of decimal digits as a number. Returns 0, or -1 when it is not one. */
static int column_number(const char *col, size_t len, unsigned long *value)
{
    char digits[24];
    if (len == 0 || len >= sizeof digits)
        return -1;
    memcpy(digits, col, len);
    digits[len] = '\0';
    char *stop;
    *value = strtoul(digits, &stop, 10);
    return *stop == '\0' && digits[0] != '-' ? 0 : -1;
}

int peer_owner_uid_in_table(const char *table, uint32_t peer_addr, uint16_t peer_port,
                            uint32_t our_addr, uint16_t our_port, uid_t *uid,
                            unsigned long *inode)
{
    if (table == NULL || uid == NULL)
        return -1;
    for (const char *line = table; *line;) {
        const char *end = strchr(line, '\n');
        size_t len[10];
        const char *col[10];
        const char *p = line;
        for (int i = 0; i < 10; i++) {
            col[i] = next_column(p, &len[i]);
            p = col[i] + len[i];
        }
        /* Columns: sl, local, remote, state, tx:rx queues, timer, retransmits, uid, timeout,
         * inode. */
        unsigned long owner, number;
        if (column_is(col[1], len[1], peer_addr, peer_port) &&
            column_is(col[2], len[2], our_addr, our_port) &&
            column_number(col[7], len[7], &owner) == 0) {
            *uid = (uid_t)owner;
            if (inode != NULL)
                *inode = column_number(col[9], len[9], &number) == 0 ? number : 0;
            return 0;
        }
        if (end == NULL)
            break;
        line = end + 1;
    }
    return -1;
}

/* The tables grow with the number of sockets; read them whole, with a generous cap. */
static char *read_table(const char *path)
{
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return NULL;
    size_t cap = 1 << 16, len = 0;
    char *text = malloc(cap + 1);
    while (text != NULL) {
        size_t n = fread(text + len, 1, cap - len, f);
        len += n;
        if (n == 0)
            break;
        if (len == cap) {
            if (cap >= (64u << 20))
                break;
            char *grown = realloc(text, cap * 2 + 1);
            if (grown == NULL)
                break;
            text = grown;
            cap *= 2;
        }
    }
    fclose(f);
    if (text != NULL)
        text[len] = '\0';
    return text;
}

int peer_owner_uid(uint32_t peer_addr, uint16_t peer_port, uint32_t our_addr, uint16_t our_port,
                   uid_t *uid, unsigned long *inode)
{
    static const char *const tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
    for (size_t i = 0; i < sizeof tables / sizeof tables[0]; i++) {
        char *text = read_table(tables[i]);
        int found =
            peer_owner_uid_in_table(text, peer_addr, peer_port, our_addr, our_port, uid, inode);
        free(text);
        if (found == 0)
            return 0;
    }
    return -1;
}

/* ---- the process behind a socket ---- */

pid_t socket_owner_pid(unsigned long inode)
{
    if (inode == 0)
        return 0;
    char wanted[48];
    snprintf(wanted, sizeof wanted, "socket:[%lu]", inode);
    DIR *proc = opendir("/proc");
    if (proc == NULL)
        return 0;
    pid_t found = 0;
    struct dirent *entry;
    while ((entry = readdir(proc)) != NULL) {
        char *stop;
        long pid = strtol(entry->d_name, &stop, 10);
        if (*stop != '\0' || pid <= 0 || (found != 0 && pid >= found))
            continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld/fd", pid);
        DIR *fds = opendir(path);
        if (fds == NULL)
            continue; /* gone, or another user's */
        struct dirent *fd;
        while ((fd = readdir(fds)) != NULL) {
            char link[sizeof path + sizeof fd->d_name + 2], target[64];
            if (fd->d_name[0] == '.')
                continue;
            snprintf(link, sizeof link, "%s/%s", path, fd->d_name);
            ssize_t n = readlink(link, target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            if (strcmp(target, wanted) == 0) {
                found = (pid_t)pid;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}
