/* SPDX-License-Identifier: MIT */
/* The floor for reading a file and finding its line ends: 1 MiB reads and memchr, as the
   checker reads. bench/check_speed.py builds it with cc and runs it beside wc -l. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static char block[1 << 20];

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: memchr_lines FILE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    unsigned long long lines = 0;
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            perror(argv[1]);
            return 1;
        }
        if (n == 0) {
            break;
        }
        const char *p = block, *e = block + n;
        while ((p = memchr(p, '\n', (size_t)(e - p))) != NULL) {
            lines++;
            p++;
        }
    }
    close(fd);
    printf("%llu %s\n", lines, argv[1]);
    return 0;
}
