// SPDX-License-Identifier: MIT
// Reference (b) for the benchmark: the 10 ms tick with the line read every 11th tick,
// making the system calls the program makes per tick and per line. Sends a job line,
// then every 11th tick reads one byte at a time until nothing is waiting and polls the
// line for a hang-up; every 41st tick, while a line is outstanding, prints the counter.
// The next line goes out on the tick after its END or ERROR reply.
//   ref_poll DEVICE JOBFILE
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

static int openLine(const char *path) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct termios t;
    memset(&t, 0, sizeof t);
    t.c_cflag = B9600 | CS8 | CLOCAL | CREAD;
    t.c_iflag = IGNPAR;
    (void)cfsetospeed(&t, B9600);
    (void)cfsetispeed(&t, B9600);
    if (tcflush(fd, TCIFLUSH) != 0 || tcflush(fd, TCOFLUSH) != 0 ||
        tcsetattr(fd, TCSANOW, &t) != 0) {
        (void)close(fd);
        return -1;
    }
    (void)fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Drains the line; returns 1 if an END or ERROR reply arrived, -1 if the line is lost.
static int drain(int fd) {
    static char reply[100];
    static int n = 0;
    int done = 0;
    for (;;) {
        char c = 0;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        if (c != '\n') {
            if (n < (int)sizeof reply - 1) {
                reply[n++] = c;
            }
            continue;
        }
        if (n > 0 && reply[n - 1] == '\r') {
            n--;
        }
        reply[n] = '\0';
        n = 0;
        if (strncmp(reply, "END", 3) == 0 || strncmp(reply, "ERROR", 5) == 0) {
            puts(reply);
            done = 1;
        }
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return -1;
    }
    return done;
}

int main(int argc, char *argv[]) {
    if (argc != 3) {
        fputs("usage: ref_poll DEVICE JOBFILE\n", stderr);
        return 2;
    }
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    static char console[BUFSIZ];
    setvbuf(stdout, console, _IOLBF, sizeof console);
    int fd = openLine(argv[1]);
    if (fd < 0) {
        return 1;
    }
    FILE *job = fopen(argv[2], "r");
    if (job == nullptr) {
        (void)close(fd);
        return 1;
    }
    puts("POSICIONA EL CNC EN POSICION 0,0 Y PULSA ENTER  (q Salir)");
    (void)getchar();
    int status = 0;
    int tick11 = 0;
    int tick41 = 0;
    int waiting = 0;
    static char line[128];
    for (;;) {
        usleep(10000);
        if (--tick11 < 0) {
            tick11 = 10;
            int r = drain(fd);
            if (r < 0) {
                status = 1;
                break;
            }
            if (r > 0) {
                waiting = 0;
            }
        }
        if (--tick41 < 0) {
            tick41 = 40;
            if (waiting > 0) {
                printf("%d\n", ++waiting);
            }
        }
        if (waiting != 0) {
            continue;
        }
        if (fgets(line, sizeof line, job) == nullptr) {
            puts("\nFin de fichero");
            break;
        }
        fputs(line, stdout);
        fflush(stdout);
        waiting = 1;
        const size_t len = strlen(line);
        if (write(fd, line, len) != (ssize_t)len) {
            status = 1;
            break;
        }
    }
    fclose(job);
    (void)close(fd);
    return status;
}
