// SPDX-License-Identifier: MIT
// Reference (a) for the benchmark: the bare tick. Prints the prompt, reads one key, then
// sleeps usleep(10000) COUNT times, with the same 1 ns timer slack the program sets.
//   ref_sleep COUNT
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (argc != 2) {
        fputs("usage: ref_sleep COUNT\n", stderr);
        return 2;
    }
    const long count = strtol(argv[1], nullptr, 10);
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    static const char prompt[] = "POSICIONA EL CNC EN POSICION 0,0 Y PULSA ENTER  (q Salir)\n";
    if (write(1, prompt, sizeof prompt - 1) != (ssize_t)(sizeof prompt - 1)) {
        return 1;
    }
    char key = 0;
    if (read(0, &key, 1) < 0) {
        return 1;
    }
    for (long i = 0; i < count; i++) {
        usleep(10000);
    }
    return 0;
}
