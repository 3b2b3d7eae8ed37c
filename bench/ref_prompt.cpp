// SPDX-License-Identifier: MIT
// Reference (c) for the benchmark, the floor for start-up and memory: opens the line and
// sets it to 9600 8N1 raw, prints the prompt, reads one key and exits. No stdio, no heap.
//   ref_prompt DEVICE
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (argc != 2) {
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return 1;
    }
    struct termios t;
    memset(&t, 0, sizeof t);
    t.c_cflag = B9600 | CS8 | CLOCAL | CREAD;
    t.c_iflag = IGNPAR;
    (void)cfsetospeed(&t, B9600);
    (void)cfsetispeed(&t, B9600);
    if (tcflush(fd, TCIOFLUSH) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
        (void)close(fd);
        return 1;
    }
    static const char prompt[] = "POSICIONA EL CNC EN POSICION 0,0 Y PULSA ENTER  (q Salir)\n";
    int status = 0;
    char key = 0;
    if (write(1, prompt, sizeof prompt - 1) != (ssize_t)(sizeof prompt - 1) ||
        read(0, &key, 1) < 0) {
        status = 1;
    }
    (void)close(fd);
    return status;
}
