// SPDX-License-Identifier: MIT
// trazolin: streams a job file to a CNC controller over a serial line, one line
// at a time, each held back until the controller answers END or ERROR.
#include "port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Exit statuses.
enum { EXIT_DONE = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

// Job driver.
static FILE *fp = nullptr;
static char buffer[100];
static int preparado = 0;

// Reply reader.
static int tiempo1 = 0;
static int tiempo2 = 0;
static char Binput[100];
static char Binput2[10];
static int ContadorI = 0;
static char VARI[80];

// One job-file read is cut at 98 characters, as a 99-byte fgets would cut it.
enum { PIECE_MAX = 98 };
// Longest reply kept for classification; the rest of a longer one is dropped.
enum { REPLY_MAX = (int)sizeof VARI - 1 };

// How the driver handles what the job file gave it.
enum Piece { PIECE_END, PIECE_UNREADABLE, PIECE_SKIP, PIECE_SEND };

// The current job line, read whole so that none of it goes out before all of it was read
// cleanly; it is handed out in pieces, each taking the handling of the line's first piece.
enum { JOB_LINE_MAX = 65536 };
static char line[JOB_LINE_MAX];
static size_t lineLength = 0;
static size_t lineHandedOut = 0;
static bool lineSends = false;

// Classifies the reply in VARI; END and ERROR release the line that is waiting.
static void analizarIN() {
    if (strncmp(VARI, "END", 3) == 0) {
        puts(VARI);
        preparado = 0;
    } else if (strncmp(VARI, "ERROR", 5) == 0) {
        printf(" %s  <<<<<\n", VARI);
        preparado = 0;
    }
}

// The LF of a reply has arrived: drop its CR, keep at most REPLY_MAX characters.
static void endOfReply() {
    int n = ContadorI;
    if (n > 0 && Binput[n - 1] == '\r') {
        n--;
    }
    if (n > REPLY_MAX) {
        n = REPLY_MAX;
    }
    memcpy(VARI, Binput, (size_t)n);
    VARI[n] = '\0';
    ContadorI = 0;
    analizarIN();
}

// Reads every byte waiting on the line. Returns 0, or -1 when the line is lost.
static int pollLine() {
    for (;;) {
        ssize_t r = read(fdrs232, Binput2, 1);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            return -1;
        }
        if (r == 0) {
            break; // nothing waiting, or a hang-up, which the check below tells apart
        }
        if (Binput2[0] == '\n') {
            endOfReply();
        } else if (ContadorI < (int)sizeof Binput - 1) {
            Binput[ContadorI++] = Binput2[0];
        }
        // else: past what any reply may hold; dropped up to its LF
    }
    return CheckRs232();
}

// One tick of the reply reader. Returns 0, or -1 when the line is lost.
static int MiTimer() {
    tiempo1--;
    tiempo2--;
    if (tiempo1 < 0) {
        tiempo1 = 10;
        if (pollLine() != 0) {
            return -1;
        }
    }
    if (tiempo2 < 0) {
        tiempo2 = 40;
        if (preparado > 0) {
            preparado++;
            printf("%d\n", preparado);
        }
    }
    return 0;
}

// Reads the next whole line of the job file into line. A NUL, a line longer than line
// holds, or a read error makes it unreadable.
static Piece readLine() {
    size_t n = 0;
    int c = 0;
    while ((c = getc(fp)) != EOF) {
        if (c == '\0' || n == sizeof line) {
            return PIECE_UNREADABLE;
        }
        line[n++] = (char)c;
        if (c == '\n') {
            break;
        }
    }
    if (ferror(fp)) {
        return PIECE_UNREADABLE;
    }
    if (n == 0) {
        return PIECE_END;
    }
    lineLength = n;
    lineHandedOut = 0;
    lineSends = !(line[0] == '#' || n <= 2);
    return lineSends ? PIECE_SEND : PIECE_SKIP;
}

// Puts the next piece of at most PIECE_MAX characters into buffer and says how to handle it.
static Piece readPiece() {
    if (lineHandedOut == lineLength) {
        Piece p = readLine();
        if (p == PIECE_END || p == PIECE_UNREADABLE) {
            return p;
        }
    }
    size_t n = lineLength - lineHandedOut;
    if (n > PIECE_MAX) {
        n = PIECE_MAX;
    }
    memcpy(buffer, line + lineHandedOut, n);
    buffer[n] = '\0';
    lineHandedOut += n;
    return lineSends ? PIECE_SEND : PIECE_SKIP;
}

// Opens the job file; a directory counts as a file that cannot be opened.
static FILE *openJob(const char *path) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        return nullptr;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        fclose(f);
        return nullptr;
    }
    return f;
}

// Prompts the operator and streams the job. Returns the exit status.
static int runJob(const char *jobPath) {
    puts("POSICIONA EL CNC EN POSICION 0,0 Y PULSA ENTER  (q Salir)");
    if (getchar() == 'q') {
        return EXIT_DONE;
    }
    for (;;) {
        DelayMs(10);
        if (MiTimer() != 0) {
            printf("\nError linea perdida %s\n", MODEMDEVICE);
            return EXIT_FAILED;
        }
        if (preparado != 0) {
            continue;
        }
        Piece piece = readPiece();
        if (piece == PIECE_END) {
            puts("\nFin de fichero");
            return EXIT_DONE;
        }
        if (piece == PIECE_UNREADABLE) {
            printf("\nError leyendo %s\n", jobPath);
            return EXIT_FAILED;
        }
        fputs(buffer, stdout);
        fflush(stdout); // a piece without a line end must show before the program waits
        if (piece == PIECE_SKIP) {
            puts("#");
            continue;
        }
        preparado = 1;
        if (PrintSerial(buffer) != 0) {
            printf("\nError escribiendo en %s\n", MODEMDEVICE);
            return EXIT_FAILED;
        }
    }
}

// Opens /dev/null on any of the standard descriptors that is closed, so that the serial
// line can never land on one of them and receive console text meant for the operator.
static bool standardStreamsOpen() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int n = open("/dev/null", O_RDWR);
            if (n != fd) {
                return false;
            }
        }
    }
    return true;
}

int main(int argc, char *argv[]) {
    if (!standardStreamsOpen()) {
        return EXIT_FAILED;
    }
    // The default 50 us timer slack makes each 10 ms tick overshoot about twice as much;
    // if the kernel refuses, the ticks are only slightly longer.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Line-buffered even into a pipe or file, so the prompt and each wait number show at once.
    static char console[BUFSIZ];
    setvbuf(stdout, console, _IOLBF, sizeof console);

    if (argc != 3) {
        puts("ERROR   Deben ser dos argumentos\nejemplo:  trazolin /dev/ttyUSB0 fichero.plo ");
        return EXIT_USAGE;
    }
    printf("CNC  %d  %s  \n", argc, argv[0]);
    printf("DEVICE -%s  \n", argv[1]);
    printf("FICHERO-%s  \n", argv[2]);

    int status = EXIT_FAILED;
    MODEMDEVICE = argv[1];
    const bool lineOk = IniRs232() == 0;
    const bool lineOpen = fdrs232 >= 0;
    if (!lineOk) {
        printf("___Error__%s\n", argv[1]);
    } else if ((fp = openJob(argv[2])) == nullptr) {
        printf("Error abriendo %s\n", argv[2]);
    } else {
        status = runJob(argv[2]);
    }

    // Shut-down, in the reverse order of acquisition.
    if (fp != nullptr) {
        fclose(fp);
    }
    if (lineOpen) {
        CloseRs232();
    }
    return status;
}
