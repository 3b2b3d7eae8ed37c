// SPDX-License-Identifier: MIT
// trazolin: streams a job file to a CNC controller over a serial line, one line
// at a time, each held back until the controller answers END or ERROR.
#include "port.h"
#include "rules.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Exit statuses.
enum { EXIT_DONE = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_ANSWERED_ERROR = 3 };

// Job driver.
static FILE *fp = nullptr;
static char buffer[100];
static_assert(sizeof buffer > PIECE_MAX, "a piece and its NUL fit the buffer");
static int preparado = 0;
// Some line was answered ERROR: the job still runs to its end, as make -k does, but does not
// end as a clean success.
static bool answeredError = false;

// Reply reader.
static int tiempo1 = 0;
static int tiempo2 = 0;
static char Binput[100];
static char Binput2[10];
static size_t ContadorI = 0; // never negative, which the copy of a reply relies on
static char VARI[80];
static int VARIlength = 0; // a reply may hold a NUL, which the console still shows

// Longest reply kept for classification; the rest of a longer one is dropped.
enum { REPLY_MAX = (int)sizeof VARI - 1 };

// What a read of the job file gave the driver.
enum ReadResult { READ_END, READ_UNREADABLE, READ_TOO_LONG, READ_SKIP, READ_SEND };

// The current job line, read whole so that none of it goes out before all of it was read
// cleanly, and handed out in pieces, each taking the handling of the line's first piece.
// A comment is never sent, so it is read one piece at a time: line then holds that piece.
static char line[JOB_LINE_MAX];
static size_t lineLength = 0;
static size_t lineHandedOut = 0;
static bool lineSends = false;

// What looked like the start of a byte-order mark and was not: the start of the first line.
static unsigned char held[3];
static int heldLength = 0;
static int heldAt = 0;
static bool markChecked = false;

// A regular job file as it was opened, or as a rename over it or its deletion left it; if it
// changes under the job, the lines still to come would mix old and new content.
static bool jobWatched = false;
static struct stat jobOpened;

// The kernel's watch on the job file's bytes: every write to it, through any name or
// descriptor, queues an event here. -1 without one; the file's times then tell on their own.
// Attributes are not watched: a delete or a rename over leaves the open file's bytes, size and
// modification time as they were, so no attribute event can stop the job.
static int jobWatch = -1;
// Room for one event with the longest name; a watch on a file itself names none.
alignas(struct inotify_event) static char watchEvents[sizeof(struct inotify_event) + NAME_MAX + 1];

// A pipe, FIFO or socket ends when its writer does, done or dead: a last line without its
// line end was cut short there, and none of it may reach the machine.
static bool jobStreamed = false;

// The job file's own small buffer keeps its read position, which progress monitors such as
// pv show, close to what was actually sent.
static char jobBuffer[512];

// Bytes from outside, the job file's and the controller's, as the console shows them.
static char shown[sizeof buffer];
static_assert(sizeof shown > PIECE_MAX && sizeof shown > REPLY_MAX, "a piece or a reply fits");

// Puts into shown the n bytes at bytes as the console shows them, and returns it.
static const char *shownText(const char *bytes, size_t n) {
    shown[showText(bytes, n, shown)] = '\0';
    return shown;
}

// Whether the reply in VARI begins with word, compared by length: a NUL in the reply is
// one of its bytes, and ends no word.
static bool replyBegins(const char *word) {
    const size_t n = strlen(word);
    return (size_t)VARIlength >= n && memcmp(VARI, word, n) == 0;
}

// Classifies the reply in VARI; END and ERROR release the line that is waiting.
static void analizarIN() {
    if (replyBegins("END")) {
        puts(shownText(VARI, (size_t)VARIlength));
        preparado = 0;
    } else if (replyBegins("ERROR")) {
        printf(" %s  <<<<<\n", shownText(VARI, (size_t)VARIlength));
        // Only the answer to a line that waits counts; one while idle answers nothing sent.
        if (preparado > 0) {
            answeredError = true;
        }
        preparado = 0;
    }
}

// The LF of a reply has arrived: drop its CR, keep at most REPLY_MAX characters.
static void endOfReply() {
    size_t n = ContadorI;
    if (n > 0 && Binput[n - 1] == '\r') {
        n--;
    }
    if (n > (size_t)REPLY_MAX) {
        n = REPLY_MAX;
    }
    memcpy(VARI, Binput, n);
    VARI[n] = '\0';
    VARIlength = (int)n;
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
        } else if (ContadorI < sizeof Binput - 1) {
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
        tiempo1 = POLL_TICKS - 1;
        if (pollLine() != 0) {
            return -1;
        }
    }
    if (tiempo2 < 0) {
        tiempo2 = COUNT_TICKS - 1;
        if (preparado > 0) {
            preparado++;
            printf("%d\n", preparado);
        }
    }
    return 0;
}

// The next byte of the job file, held bytes first.
static int nextByte() {
    if (heldAt < heldLength) {
        return held[heldAt++];
    }
    return getc(fp);
}

// Drops a UTF-8 byte-order mark at the very start of the file; whatever else was read
// while looking for it stays held as the start of the first line.
static void dropByteOrderMark() {
    heldAt = 0;
    heldLength = 0;
    while (heldLength < 3) {
        const int c = getc(fp);
        if (c == EOF) {
            return;
        }
        held[heldLength++] = (unsigned char)c;
        if (c != BYTE_ORDER_MARK[heldLength - 1]) {
            return;
        }
    }
    heldLength = 0;
}

// True when the watch holds an event, a write or a full queue that may have lost one, or
// cannot be read: the bytes still to come may not be those the job started with.
static bool watchSawWrite() {
    for (;;) {
        const ssize_t n = read(jobWatch, watchEvents, sizeof watchEvents);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

// True when the regular job file is no longer the one that was opened, or cannot be checked.
static bool jobChanged() {
    if (!jobWatched) {
        return false;
    }
    if (jobWatch >= 0 && watchSawWrite()) {
        return true;
    }
    struct stat now;
    if (fstat(fileno(fp), &now) != 0) {
        return true;
    }
    if (now.st_size != jobOpened.st_size || now.st_mtim.tv_sec != jobOpened.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != jobOpened.st_mtim.tv_nsec) {
        return true;
    }
    if (jobWatch >= 0) {
        return false; // a change of attributes alone leaves the bytes as they were
    }
    // Without the watch: a rename over the job or its deletion changes the link count and the
    // change time, but not what the open file holds: from then on, changes count from there.
    if (now.st_nlink != jobOpened.st_nlink) {
        jobOpened = now;
        return false;
    }
    // Every write sets the change time, which no writer can set back as it can the
    // modification time; so does a change of attributes, which then stops the job too.
    return now.st_ctim.tv_sec != jobOpened.st_ctim.tv_sec ||
           now.st_ctim.tv_nsec != jobOpened.st_ctim.tv_nsec;
}

// A command line has outgrown the buffer, c being its first byte past it. Reads to its end,
// where a NUL still makes the file unreadable.
static ReadResult restOfLongLine(int c) {
    while (c != '\n') {
        c = getc(fp);
        if (c == EOF) {
            break;
        }
        if (c == '\0') {
            return READ_UNREADABLE;
        }
    }
    return ferror(fp) ? READ_UNREADABLE : READ_TOO_LONG;
}

// Reads the next line of the job file into line: a command line or a short line whole, a
// comment one piece at a time. A NUL, a read error, a change of the file or a stream's end
// inside a line makes it unreadable; a command line longer than line holds is too long.
static ReadResult readLine() {
    if (!markChecked) {
        markChecked = true;
        dropByteOrderMark();
    }
    // A skipped line without its line end is a piece of a comment or the file's last line:
    // what follows it is the rest of that comment.
    const bool restOfComment = lineLength > 0 && !lineSends && line[lineLength - 1] != '\n';
    size_t n = 0;
    int c = 0;
    while ((c = nextByte()) != EOF) {
        if (c == '\0') {
            return READ_UNREADABLE;
        }
        if (n == sizeof line) {
            return restOfLongLine(c);
        }
        line[n++] = (char)c;
        if (c == '\n' || (n == PIECE_MAX && (restOfComment || line[0] == '#'))) {
            break;
        }
    }
    if (ferror(fp) || jobChanged() || (c == EOF && jobStreamed && (n > 0 || restOfComment))) {
        return READ_UNREADABLE;
    }
    if (n == 0) {
        return READ_END;
    }
    lineLength = n;
    lineHandedOut = 0;
    lineSends = !restOfComment && lineSent((unsigned char)line[0], n);
    return lineSends ? READ_SEND : READ_SKIP;
}

// Puts the next piece of at most PIECE_MAX characters into buffer and says how to handle it.
static ReadResult readPiece() {
    if (lineHandedOut == lineLength) {
        const ReadResult r = readLine();
        if (r != READ_SKIP && r != READ_SEND) {
            return r;
        }
    }
    size_t n = lineLength - lineHandedOut;
    if (n > PIECE_MAX) {
        n = PIECE_MAX;
    }
    memcpy(buffer, line + lineHandedOut, n);
    buffer[n] = '\0';
    lineHandedOut += n;
    return lineSends ? READ_SEND : READ_SKIP;
}

// Nothing of the job file has been read yet: no line, no held byte, the mark still to look for.
static void startReading() {
    lineLength = 0;
    lineHandedOut = 0;
    lineSends = false;
    heldLength = 0;
    heldAt = 0;
    markChecked = false;
}

// Echoes the piece in buffer as the console shows it, with its line end; a piece without
// one gets a line break, so that what follows starts on a line of its own. A CR right
// before that line end cannot hide what went before, and stays.
static void echoPiece() {
    size_t n = strlen(buffer); // a piece holds no NUL
    if (n > 0 && buffer[n - 1] == '\n') {
        n--;
    }
    const bool cr = n > 0 && buffer[n - 1] == '\r';
    printf("%s%s\n", shownText(buffer, cr ? n - 1 : n), cr ? "\r" : "");
}

// Why the job file was refused, for the line before "Error abriendo".
static const char *jobRefusal = "";

// Opens the job file. A directory counts as a file that cannot be opened, and so does a
// terminal, whose typed lines would become job lines, and the pipe, FIFO or socket that
// standard input already reads, where the operator's key would take away the start of the job.
static FILE *openJob(const char *path) {
    // Without O_NOCTTY a session leader would take a terminal given here as its own, and
    // hang it up when it leaves, refused or not.
    const int fd = open(path, O_RDONLY | O_NOCTTY);
    if (fd < 0) {
        jobRefusal = strerror(errno);
        return nullptr;
    }
    FILE *f = fdopen(fd, "r");
    if (f == nullptr) {
        jobRefusal = strerror(errno);
        (void)close(fd);
        return nullptr;
    }
    struct stat st;
    const bool known = fstat(fileno(f), &st) == 0;
    if (!known || S_ISDIR(st.st_mode) || isatty(fileno(f))) {
        jobRefusal = !known                ? strerror(errno)
                     : S_ISDIR(st.st_mode) ? strerror(EISDIR)
                                           : "es un terminal";
        fclose(f);
        return nullptr;
    }
    // A character device such as /dev/null may be both and share nothing that is consumed.
    struct stat in;
    if ((S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) && fstat(0, &in) == 0 &&
        in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
        jobRefusal = "es la entrada estandar";
        fclose(f);
        return nullptr;
    }
    jobWatched = S_ISREG(st.st_mode);
    jobStreamed = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    jobOpened = st;
    startReading();
    // Nothing has been read yet, so the buffer can still be given.
    (void)setvbuf(f, jobBuffer, _IOFBF, sizeof jobBuffer);
    return f;
}

// Starts watching the open regular job file for writes. Returns the watch's descriptor, or -1
// when the kernel gives none (no instances or watches left, no /proc to name the open file by).
static int watchJob() {
    if (!jobWatched) {
        return -1;
    }
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // The open file itself, through its descriptor: its name may already be another file's.
    char self[32];
    (void)snprintf(self, sizeof self, "/proc/self/fd/%d", fileno(fp));
    struct stat now;
    if (inotify_add_watch(fd, self, IN_MODIFY) < 0 || fstat(fileno(fp), &now) != 0) {
        (void)close(fd);
        return -1;
    }
    // Nothing has been read yet: a write before the watch is part of the job.
    jobOpened = now;
    return fd;
}

// The operator's key: a character, EOF at the end of the input, or KEY_UNREADABLE when a
// read error took it, which must not be mistaken for the end of the input and start the job.
// A closed standard input gives no key either, though /dev/null now stands in for it.
enum { KEY_UNREADABLE = EOF - 1 };
static bool stdinClosed = false;
static int readKey() {
    if (stdinClosed) {
        return KEY_UNREADABLE;
    }
    for (;;) {
        const int c = getchar();
        if (c != EOF || !ferror(stdin)) {
            return c;
        }
        const int why = errno;
        if (why != EINTR && why != EAGAIN && why != EWOULDBLOCK) {
            return KEY_UNREADABLE;
        }
        clearerr(stdin);
        // A terminal shared with another program may have been left non-blocking.
        struct pollfd p = {0, POLLIN, 0};
        if (why != EINTR && poll(&p, 1, -1) < 0 && errno != EINTR) {
            return KEY_UNREADABLE;
        }
    }
}

// Prompts the operator and streams the job. Returns the exit status.
static int runJob(const char *jobPath) {
    puts("POSICIONA EL CNC EN POSICION 0,0 Y PULSA ENTER  (q Salir)");
    const int key = readKey();
    if (key == KEY_UNREADABLE) {
        puts("\nError leyendo la tecla");
        return EXIT_FAILED;
    }
    if (key == 'q') {
        return EXIT_DONE;
    }
    for (;;) {
        DelayMs(TICK_MS);
        if (MiTimer() != 0) {
            printf("\nError linea perdida %s\n", MODEMDEVICE);
            return EXIT_FAILED;
        }
        if (preparado != 0) {
            continue;
        }
        const ReadResult piece = readPiece();
        if (piece == READ_END) {
            puts("\nFin de fichero");
            return answeredError ? EXIT_ANSWERED_ERROR : EXIT_DONE;
        }
        if (piece == READ_UNREADABLE) {
            printf("\nError leyendo %s\n", jobPath);
            return EXIT_FAILED;
        }
        if (piece == READ_TOO_LONG) {
            printf("\nError linea demasiado larga %s\n", jobPath);
            return EXIT_FAILED;
        }
        echoPiece();
        if (piece == READ_SKIP) {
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

// Opens /dev/null on any of the standard descriptors that is closed, so that the serial line
// can never land on one of them and receive console text meant for the operator; false when
// one cannot be filled.
static bool openDevNullOnClosedStreams() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            stdinClosed = stdinClosed || fd == 0;
            int n = open("/dev/null", O_RDWR);
            if (n != fd) {
                return false;
            }
        }
    }
    return true;
}

int main(int argc, char *argv[]) {
    if (!openDevNullOnClosedStreams()) {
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
    // The line is opened before the job file, so with only the standard streams inherited
    // (open takes the lowest free number) the line is descriptor 3 and the job file 4,
    // the number the manual gives for watching the job's progress with pv.
    const bool lineOk = IniRs232() == 0;
    const bool lineOpen = fdrs232 >= 0;
    if (!lineOk) {
        printf("___Error__%s\n", argv[1]);
    } else if ((fp = openJob(argv[2])) == nullptr) {
        printf("(%s)\nError abriendo %s\n", jobRefusal, argv[2]);
    } else {
        // After the job file: descriptor 5 when the line is 3 and the job file 4.
        jobWatch = watchJob();
        status = runJob(argv[2]);
    }

    // Shut-down, in the reverse order of acquisition.
    if (jobWatch >= 0) {
        (void)close(jobWatch);
    }
    if (fp != nullptr) {
        fclose(fp);
    }
    if (lineOpen) {
        CloseRs232();
    }
    return status;
}
