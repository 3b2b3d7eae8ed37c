// SPDX-License-Identifier: MIT
// trazolin-cups: the CUPS backend for the URI scheme trazolin:, installed as
// lib/cups/backend/trazolin. It runs trazolin on the queue's device with the job, reads its
// console as it runs and tells CUPS what the machine is doing, keeps the console in a file,
// and turns trazolin's ending into a backend exit code.
#include "fdio.h"
#include "jobfile.h"
#include "jobmodel.h"
#include "rules.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The backend exit codes of backend(7).
enum {
    BACKEND_OK = 0,
    BACKEND_FAILED = 1,
    BACKEND_HOLD = 3,
    BACKEND_STOP = 4,
    BACKEND_CANCEL = 5,
    BACKEND_RETRY = 6,
};

const char *const SCHEME = "trazolin";

// Where the consoles are kept unless cupsd.conf sets TRAZOLIN_CONSOLES with SetEnv.
const char *const CONSOLE_DIR = "/var/log/trazolin";

// CUPS shows one status line at a time: a new one at most this often, the last one always.
const long INFO_EVERY_MS = 1000;

volatile sig_atomic_t cancelled = 0;
volatile sig_atomic_t senderPid = 0;

// CUPS cancels a job with SIGTERM: the sender gets it too, clears the line's exclusive mode
// and sends nothing more; the backend cleans up once it has gone.
void onTerm(int) {
    cancelled = 1;
    const pid_t pid = senderPid;
    if (pid > 0) {
        (void)kill(pid, SIGTERM);
    }
}

// Text that reaches CUPS's log and status lines: one line, no control bytes, bounded.
std::string shown(const std::string &text, size_t max = 200) {
    std::string out;
    for (const char c : text) {
        if (out.size() == max) {
            out += "...";
            break;
        }
        const unsigned char u = (unsigned char)c;
        out += (u < 0x20 || u == 0x7F) ? (u == '\t' ? ' ' : '?') : c;
    }
    return out;
}

void say(const char *level, const std::string &text) {
    fprintf(stderr, "%s: %s\n", level, shown(text).c_str());
}

long long nowMs() {
    struct timespec t;
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// --- discovery ------------------------------------------------------------------------------

// A device name that needs no quoting in a URI or in a discovery line.
bool plainName(const char *name) {
    if (name[0] == '\0' || name[0] == '.') {
        return false;
    }
    for (const char *p = name; *p != '\0'; p++) {
        const unsigned char c = (unsigned char)*p;
        if (c <= ' ' || c >= 0x7F || strchr("\"\\%#?'`$", c) != nullptr) {
            return false;
        }
    }
    return true;
}

bool isCharDevice(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

std::vector<std::string> entries(const char *dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir);
    if (d == nullptr) {
        return names;
    }
    while (const struct dirent *e = readdir(d)) {
        if (plainName(e->d_name)) {
            names.emplace_back(e->d_name);
        }
    }
    (void)closedir(d);
    return names;
}

// ttyS2 before ttyS10.
bool byNumber(const std::string &a, const std::string &b) {
    const size_t da = a.find_first_of("0123456789");
    const size_t db = b.find_first_of("0123456789");
    if (a.compare(0, da, b, 0, db) != 0 || da == std::string::npos || db == std::string::npos) {
        return a < b;
    }
    const std::string na = a.substr(da), nb = b.substr(db);
    return na.size() != nb.size() ? na.size() < nb.size() : na < nb;
}

void report(const std::string &path, const std::string &kernelName) {
    printf("direct %s:%s \"Unknown\" \"CNC controller (%s)\"\n", SCHEME, path.c_str(),
           kernelName.c_str());
}

// Lists the serial devices without opening any: the stable by-id names first, since a replug
// can turn ttyUSB0 into ttyUSB1, then the kernel's names.
int discover() {
    const char *const byId = "/dev/serial/by-id";
    std::vector<std::string> ids = entries(byId);
    std::sort(ids.begin(), ids.end());
    for (const std::string &id : ids) {
        const std::string path = std::string(byId) + "/" + id;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0 || !isCharDevice(path)) {
            continue;
        }
        target[n] = '\0';
        const char *slash = strrchr(target, '/');
        const char *kernel = slash != nullptr ? slash + 1 : target;
        if (plainName(kernel)) {
            report(path, kernel);
        }
    }
    std::vector<std::string> ttys;
    for (const std::string &name : entries("/dev")) {
        for (const char *prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
            const size_t len = strlen(prefix);
            if (name.compare(0, len, prefix) == 0 && name.size() > len &&
                name.find_first_not_of("0123456789", len) == std::string::npos &&
                isCharDevice("/dev/" + name)) {
                ttys.push_back(name);
            }
        }
    }
    std::sort(ttys.begin(), ttys.end(), byNumber);
    for (const std::string &name : ttys) {
        report("/dev/" + name, name);
    }
    // Any other device, such as a by-path name, is typed in by hand.
    printf("direct %s \"Unknown\" \"CNC controller on a serial line (trazolin)\"\n", SCHEME);
    return fflush(stdout) == 0 && !ferror(stdout) ? BACKEND_OK : BACKEND_FAILED;
}

// --- the job --------------------------------------------------------------------------------

// The device of a URI trazolin:/dev/ttyUSB0 (or trazolin:///dev/ttyUSB0), or empty.
std::string deviceOf(const char *uri) {
    const size_t len = strlen(SCHEME);
    if (uri == nullptr || strncmp(uri, SCHEME, len) != 0 || uri[len] != ':') {
        return "";
    }
    const char *path = uri + len + 1;
    if (strncmp(path, "///", 3) == 0) {
        path += 2;
    }
    if (path[0] != '/' || path[1] == '/') {
        return "";
    }
    for (const char *p = path; *p != '\0'; p++) {
        if ((unsigned char)*p < 0x20 || *p == 0x7F) {
            return "";
        }
    }
    return path;
}

// Copies standard input to fd. False, with errno, on a failed read or write or a cancel.
bool copyInput(int fd) {
    char buf[65536];
    for (;;) {
        if (cancelled) {
            errno = ECANCELED;
            return false;
        }
        const ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0;
        }
        if (!fdio::writeAll(fd, buf, (size_t)n)) {
            return false;
        }
    }
}

// The job's command lines, as trazolin-check counts them.
size_t commandLines(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    jobmodel::Events none;
    const jobmodel::Job job = jobmodel::scan(jobfile::read, &fd, none);
    (void)close(fd);
    return job.commandLines;
}

// Follows the job file line by line as the sender's console echoes its pieces, to tell the
// first piece of each line from the rest of a long line.
struct Cursor {
    FILE *file = nullptr;
    bool first = true;
    size_t piecesLeft = 0; // of the current line, after the one just echoed
    size_t number = 0;     // of the last command line sent, from 1
    char *line = nullptr;
    size_t cap = 0;
};

// One piece was echoed: true when it is the first piece of its line.
bool nextPiece(Cursor &c) {
    if (c.piecesLeft > 0) {
        c.piecesLeft--;
        return false;
    }
    const ssize_t n = c.file != nullptr ? getline(&c.line, &c.cap, c.file) : -1;
    if (n <= 0) {
        return false;
    }
    // The byte-order mark at the file's start is neither shown nor sent.
    const bool mark = c.first && n >= 3 && memcmp(c.line, BYTE_ORDER_MARK, 3) == 0;
    const size_t bytes = (size_t)n - (mark ? 3 : 0);
    c.first = false;
    c.piecesLeft = bytes == 0 ? 0 : (bytes + PIECE_MAX - 1) / PIECE_MAX - 1;
    return true;
}

// What the sender's console has said so far. After the prompt it shows each piece's echo,
// then "#" for a skipped piece, or wait numbers and the reply for a sent one; an empty line
// comes before the message that ends the job.
enum class Expect { Echo, Verdict, Reply };

struct Console {
    bool prompted = false; // the job has started
    Expect expect = Expect::Echo;
    bool blank = false;     // an empty line that is not yet known to be an echo
    bool echoFirst = false; // the piece echoed last starts its line
    std::string echo;       // as shown
    size_t errors = 0;      // ERROR replies
    std::string lastError;  // the last message that ends a run: "Error ...", "___Error__..."
    bool done = false;      // "Fin de fichero"
    bool lost = false;      // "Error linea perdida"
    bool busy = false;      // "Error RS ocupado"
    bool missing = false;   // "Error RS no existe"
    bool device = false;    // any other fault of the device: it needs a look before a retry
    std::string pendingInfo;
    long long lastInfoAt = -INFO_EVERY_MS;
};

bool digitsOnly(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

bool startsWith(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

void info(Console &k, const std::string &text, bool now) {
    k.pendingInfo = text;
    const long long t = nowMs();
    if (now || t - k.lastInfoAt >= INFO_EVERY_MS) {
        say("INFO", k.pendingInfo);
        k.pendingInfo.clear();
        k.lastInfoAt = t;
    }
}

// A message of the sender's that ends the run.
void finalMessage(Console &k, const std::string &s) {
    if (s == "Fin de fichero") {
        k.done = true;
        return;
    }
    if (!startsWith(s, "Error") && !startsWith(s, "___Error__")) {
        return;
    }
    if (k.lastError.empty() || !startsWith(s, "___Error__")) {
        k.lastError = s;
    }
    if (s == "Error RS ocupado") {
        k.busy = true;
    } else if (s == "Error RS no existe") {
        k.missing = true;
    } else if (startsWith(s, "Error linea perdida")) {
        k.lost = true;
        say("STATE", "+offline-report");
    } else if (startsWith(s, "Error RS") || startsWith(s, "Error escribiendo en") ||
               startsWith(s, "___Error__")) {
        k.device = true;
    }
}

bool isReply(const std::string &s) {
    return digitsOnly(s) || startsWith(s, "END") || startsWith(s, " ERROR");
}

// The piece echoed last was sent: its line is a command line if the piece starts it.
void sent(Console &k, Cursor &c, size_t total) {
    if (k.echoFirst) {
        c.number++;
        info(k,
             "line " + std::to_string(c.number) + " of " + std::to_string(total) + ": " +
                 shown(k.echo, 80),
             false);
    }
    k.echoFirst = false;
    k.expect = Expect::Reply;
}

void echoed(Console &k, Cursor &c, const std::string &s) {
    k.echoFirst = nextPiece(c);
    k.echo = s;
    k.expect = Expect::Verdict;
}

// One line of the sender's console, without its line end.
void consoleLine(Console &k, Cursor &c, size_t total, std::string s) {
    if (!s.empty() && s.back() == '\r') {
        s.pop_back();
    }
    if (!k.prompted) {
        if (startsWith(s, "POSICIONA EL CNC")) {
            k.prompted = true;
            // Not a status line of its own: the first command line's comes at once.
            say("DEBUG", "the job starts: " + std::to_string(total) + " command lines");
        } else {
            finalMessage(k, s);
        }
        return;
    }
    if (k.blank) {
        k.blank = false;
        if (k.expect == Expect::Echo && (s == "#" || isReply(s))) {
            echoed(k, c, ""); // the echo of an empty piece
        } else {
            finalMessage(k, s);
            return;
        }
    }
    if (k.expect == Expect::Verdict) {
        if (s == "#") {
            k.expect = Expect::Echo;
            return;
        }
        // Anything else after an echo, even the end of the job, follows a piece sent.
        sent(k, c, total);
    }
    if (s.empty()) {
        k.blank = true;
        return;
    }
    if (k.expect == Expect::Echo) {
        echoed(k, c, s);
        return;
    }
    if (startsWith(s, "END")) {
        k.expect = Expect::Echo;
    } else if (startsWith(s, " ERROR") && s.size() >= 7 &&
               s.compare(s.size() - 7, 7, "  <<<<<") == 0) {
        k.expect = Expect::Echo;
        k.errors++;
        say("WARNING",
            "line " + std::to_string(c.number) + " answered" + s.substr(0, s.size() - 7));
    }
}

// Says whether the queue holds its jobs for the operator, as its setup must.
void checkHold(const char *printer) {
    if (printer == nullptr || !plainName(printer)) {
        return;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char *const args[] = {const_cast<char *>("lpoptions"), const_cast<char *>("-p"),
                          const_cast<char *>(printer), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "lpoptions", &fa, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    (void)close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while (rc == 0 && text.size() < 65536 &&
           ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0) {
            text.append(buf, (size_t)n);
        }
    }
    (void)close(out[0]);
    int status = 0;
    while (rc == 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        say("DEBUG", "the queue's hold could not be read with lpoptions");
        return;
    }
    const std::string key = " job-hold-until=";
    const size_t at = (" " + text).find(key);
    std::string value;
    if (at != std::string::npos) {
        const size_t start = at + key.size() - 1; // in text, one shorter
        value = text.substr(start, text.find_first_of(" \n", start) - start);
    }
    if (startsWith(value, "no-hold") || value.empty()) {
        say("WARNING", std::string("queue ") + printer +
                           " does not hold its jobs for the operator: set it with lpadmin -p " +
                           printer + " -o job-hold-until-default=indefinite");
    }
}

// The sender installed beside the backend, or the one built beside it in a build tree.
std::string senderPath() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return "/usr/bin/trazolin";
    }
    self[n] = '\0';
#ifdef TRAZOLIN_BUILD_SELF
    if (strcmp(self, TRAZOLIN_BUILD_SELF) == 0) {
        return TRAZOLIN_BUILD_SENDER;
    }
#endif
    std::string dir(self, (size_t)(strrchr(self, '/') - self));
    return dir + "/" + TRAZOLIN_INSTALLED_SENDER_FROM_BACKEND;
}

// The queue's or job's name as part of a file name.
std::string fileNamePart(const char *text) {
    std::string out;
    for (const char *p = text; *p != '\0' && out.size() < 127; p++) {
        const unsigned char c = (unsigned char)*p;
        out += (isalnum(c) || c == '-' || c == '_' || c == '.') ? (char)c : '_';
    }
    return out.empty() || out[0] == '.' ? "_" + out : out;
}

// Opens the file that keeps the job's console; -1, said in the log, when it cannot.
int openConsole(const char *jobId) {
    const char *dir = getenv("TRAZOLIN_CONSOLES");
    if (dir == nullptr || dir[0] == '\0') {
        dir = CONSOLE_DIR;
    }
    const char *printer = getenv("PRINTER");
    const std::string path = std::string(dir) + "/" +
                             fileNamePart(printer != nullptr ? printer : "trazolin") + "-" +
                             fileNamePart(jobId) + ".log";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        say("WARNING", "the console is not kept: " + path + ": " + strerror(errno));
    } else {
        say("DEBUG", "console in " + path);
    }
    return fd;
}

// Starts trazolin on device and job with standard input at its end and its console on out.
pid_t startSender(const std::string &sender, const std::string &device, const char *job, int out) {
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    (void)sigprocmask(SIG_BLOCK, &term, &old);
    // A cancel that came before the block finds no sender to pass it to: start none.
    if (cancelled) {
        (void)sigprocmask(SIG_SETMASK, &old, nullptr);
        errno = ECANCELED;
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        (void)sigaction(SIGTERM, &dfl, nullptr);
        (void)sigaction(SIGPIPE, &dfl, nullptr);
        (void)sigprocmask(SIG_SETMASK, &old, nullptr);
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
            _exit(127);
        }
        // CUPS's back and side channels are not the sender's.
        for (int fd = 3; fd < 1024; fd++) {
            (void)close(fd);
        }
        const char *const args[] = {"trazolin", device.c_str(), job, nullptr};
        execv(sender.c_str(), const_cast<char *const *>(args));
        _exit(127);
    }
    if (pid > 0) {
        senderPid = pid;
    }
    (void)sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

// Reads the sender's console until it closes it, keeping it in keep (when >= 0).
void follow(int in, int keep, Console &k, Cursor &c, size_t total) {
    std::string line;
    char buf[4096];
    for (;;) {
        int timeout = -1;
        if (!k.pendingInfo.empty()) {
            timeout = (int)std::max(0LL, k.lastInfoAt + INFO_EVERY_MS - nowMs());
        }
        struct pollfd p = {in, POLLIN, 0};
        // With no status line due, a blocking read is all the wait there is.
        const int r = timeout < 0 ? 1 : poll(&p, 1, timeout);
        if (r < 0 && errno != EINTR) {
            break;
        }
        if (r == 0) {
            info(k, k.pendingInfo, true);
            continue;
        }
        if (r < 0) {
            continue;
        }
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (keep >= 0 && !fdio::writeAll(keep, buf, (size_t)n)) {
            say("WARNING", std::string("the console file is incomplete: ") + strerror(errno));
            keep = -1;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n' || line.size() == 4096) {
                consoleLine(k, c, total, line);
                line.clear();
            }
            if (buf[i] != '\n') {
                line += buf[i];
            }
        }
    }
    if (!line.empty()) {
        consoleLine(k, c, total, line);
    }
}

// The backend's exit code for how the sender ended. No ending lets CUPS run the job again
// on its own: cupsd's own default error policy, retry-job, would do that with a plain
// failure, and start the machine with nobody at it. A fault of the machine or its line stops
// the queue; a fault of the job holds it for the operator; only a busy line is retried.
int outcome(int status, Console &k, size_t total) {
    if (cancelled) {
        info(k, "the job was cancelled", true);
        return BACKEND_OK;
    }
    if (WIFSIGNALED(status)) {
        say("ERROR", "trazolin ended by signal " + std::to_string(WTERMSIG(status)) +
                         ": the job is held; look at the machine before releasing it");
        return BACKEND_HOLD;
    }
    const int code = WEXITSTATUS(status);
    // The status says the job ran; the console only tells how it looked.
    if (code == 0) {
        say("STATE", "-offline-report");
        say("INFO", k.done ? "the job ran to its end: " + std::to_string(total) + " command lines"
                           : std::string("trazolin ended the job with status 0"));
        return BACKEND_OK;
    }
    if (code == 3) {
        say("ERROR", "the job ran to its end, and " + std::to_string(k.errors) +
                         " line(s) were answered ERROR: look at the machine");
        return BACKEND_STOP;
    }
    if (code == 127) {
        say("ERROR", "trazolin could not be started");
        return BACKEND_STOP;
    }
    const std::string why =
        k.lastError.empty() ? "trazolin exited " + std::to_string(code) : k.lastError;
    if (k.busy) {
        say("INFO", "another sender holds the line: the job waits (" + why + ")");
        return BACKEND_RETRY;
    }
    if (k.missing || k.lost || k.device) {
        say("STATE", "+offline-report");
        // cupsd drops every supplementary group: lp in dialout is not enough.
        say("ERROR", k.lastError != "Error RS sin permiso"
                         ? why
                         : why + ": cupsd runs the backend with its own group only; let that "
                                 "group open the device, see trazolin-cups(7)");
        return BACKEND_STOP;
    }
    say("ERROR", why + ": the job is held");
    return BACKEND_HOLD;
}

// Runs one job: argv is job-id user title copies options [file].
int runJob(int argc, char *argv[]) {
    const char *uri = getenv("DEVICE_URI");
    if (uri == nullptr && strchr(argv[0], ':') != nullptr) {
        uri = argv[0];
    }
    const std::string device = deviceOf(uri);
    if (device.empty()) {
        say("ERROR", std::string("the device URI must read trazolin:/dev/DEVICE, not ") +
                         (uri != nullptr ? uri : "(none)"));
        return BACKEND_STOP;
    }
    if (strcmp(argv[4], "1") != 0) {
        say("ERROR", std::string("copies=") + argv[4] +
                         " refused: the machine must be set up again for each part; send the "
                         "job once for each");
        return BACKEND_CANCEL;
    }
    checkHold(getenv("PRINTER"));

    // A job on standard input goes to a private file first: trazolin reads a regular file.
    std::string temp;
    const char *job = argc == 7 ? argv[6] : nullptr;
    if (job == nullptr) {
        const char *tmp = getenv("TMPDIR");
        temp = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/trazolin-XXXXXX";
        const int fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) {
            say("ERROR", "no temporary file for the job: " + temp + ": " + strerror(errno));
            return BACKEND_HOLD;
        }
        const bool copied = fchmod(fd, 0600) == 0 && copyInput(fd);
        const int why = errno;
        if (close(fd) != 0 || !copied) {
            (void)unlink(temp.c_str());
            if (cancelled) {
                say("INFO", "the job was cancelled before it started");
                return BACKEND_OK;
            }
            say("ERROR", std::string("the job could not be copied: ") + strerror(why));
            return BACKEND_HOLD;
        }
        job = temp.c_str();
    }

    const size_t total = commandLines(job);
    Cursor cursor;
    cursor.file = fopen(job, "re");
    Console console;
    const int keep = openConsole(argv[1]);
    int pipeFds[2] = {-1, -1};
    int status = 0;
    int code = BACKEND_HOLD;
    if (cancelled) {
        say("INFO", "the job was cancelled before it started");
        code = BACKEND_OK;
    } else if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        say("ERROR", std::string("no pipe for trazolin's console: ") + strerror(errno));
    } else {
        const pid_t pid = startSender(senderPath(), device, job, pipeFds[1]);
        (void)close(pipeFds[1]);
        if (pid < 0 && cancelled) {
            say("INFO", "the job was cancelled before it started");
            code = BACKEND_OK;
        } else if (pid < 0) {
            say("ERROR", std::string("trazolin could not be started: ") + strerror(errno));
            code = BACKEND_STOP;
        } else {
            follow(pipeFds[0], keep, console, cursor, total);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            senderPid = 0;
            code = outcome(status, console, total);
        }
        (void)close(pipeFds[0]);
    }

    // Released in the reverse order.
    if (keep >= 0 && close(keep) != 0) {
        say("WARNING", std::string("the console file is incomplete: ") + strerror(errno));
    }
    if (cursor.file != nullptr) {
        fclose(cursor.file);
    }
    free(cursor.line);
    if (!temp.empty()) {
        (void)unlink(temp.c_str());
    }
    return code;
}

} // namespace

int main(int argc, char *argv[]) {
    setvbuf(stderr, nullptr, _IOLBF, 0);
    if (argc == 1) {
        return discover();
    }
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
        return BACKEND_FAILED;
    }
    struct sigaction sa = {};
    sa.sa_handler = onTerm;
    (void)sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGTERM, &sa, nullptr);
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &ign, nullptr);
    return runJob(argc, argv);
}
