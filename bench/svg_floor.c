/* SPDX-License-Identifier: MIT */
/* Floors for trazolin-check --svg on the bench job, each step the least a drawing must do:
     lines    1 MiB reads and memchr for the line ends, as the checker reads;
     numbers  and the two whole numbers of each PA line summed from their digits;
     strokes  and each point in tenths, and the stroke from the last point held against the
              stroke at the same place in the job's first round of RUN lines, as the drawing
              finds a stroke it drew before.
   bench/svg_speed.py --floor builds it with cc and runs it beside the checker. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define RUN 100000 /* the lines of check_speed.py's chunk */

static char block[(1 << 20) + 256];
static long long keys[RUN][4];

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: svg_floor lines|numbers|strokes FILE\n");
        return 2;
    }
    const int mode = strcmp(argv[1], "lines") == 0 ? 0 : strcmp(argv[1], "numbers") == 0 ? 1 : 2;
    int fd = open(argv[2], O_RDONLY);
    if (fd < 0) {
        perror(argv[2]);
        return 1;
    }
    unsigned long long lines = 0, sum = 0, found = 0;
    long long px = 0, py = 0;
    size_t carry = 0;
    for (;;) {
        ssize_t n = read(fd, block + carry, (1 << 20) - carry);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            perror(argv[2]);
            return 1;
        }
        if (n == 0) {
            break;
        }
        const char *p = block, *e = block + carry + (size_t)n;
        const char *nl;
        while ((nl = memchr(p, '\n', (size_t)(e - p))) != NULL) {
            const size_t at = (size_t)(lines++ % RUN);
            if (mode > 0 && p[0] == 'P' && p[1] == 'A') {
                unsigned long long v[2] = {0, 0};
                const char *q = p + 2;
                for (int k = 0; k < 2; k++, q++) {
                    while ((unsigned)(*q - '0') <= 9) {
                        v[k] = v[k] * 10 + (unsigned)(*q - '0');
                        q++;
                    }
                }
                sum += v[0] + v[1];
                if (mode > 1) {
                    const double x = (double)v[0] * 10, y = (double)v[1] * 10;
                    const long long qx = (long long)x + (x - (double)(long long)x >= 0.5);
                    const long long qy = (long long)y + (y - (double)(long long)y >= 0.5);
                    const long long k[4] = {px, py, qx, qy};
                    if (lines <= RUN) {
                        memcpy(keys[at], k, sizeof k);
                    } else if (memcmp(keys[at], k, sizeof k) == 0) {
                        found++;
                    }
                    px = qx;
                    py = qy;
                }
            }
            p = nl + 1;
        }
        carry = (size_t)(e - p);
        memmove(block, p, carry);
    }
    printf("%llu lines, %llu summed, %llu strokes found\n", lines, sum, found);
    return 0;
}
