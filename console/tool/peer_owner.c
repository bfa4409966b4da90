/*
 * peer_owner.c - which process holds the other end of a loopback TCP connection.
 *
 * Both ends of a loopback connection live in this machine's (or this network namespace's)
 * socket tables; agents.c finds the peer's entry, its owner and its inode with the library's
 * reader (socket_table.h). The process that holds that inode open is found here, among the
 * descriptors under /proc.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "console_tool.h"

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
