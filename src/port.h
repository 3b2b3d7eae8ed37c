// SPDX-License-Identifier: MIT
// Serial line to the CNC controller: open, configure, write, close, and the
// millisecond sleep that paces the job loop. All functions run on the one thread.
#ifndef TRAZOLIN_PORT_H
#define TRAZOLIN_PORT_H

#include <termios.h>

// Device path; points at the caller's string, which must outlive the line.
extern const char *MODEMDEVICE;
// Descriptor of the line: 0 before IniRs232, then what open() gave (negative on failure).
extern int fdrs232;
// Settings applied by IniRs232, built from zero.
extern struct termios newtermios;

// Opens MODEMDEVICE, locks it (flock) and makes it exclusive (TIOCEXCL), sets it to 9600
// 8N1 raw, prints "YES-- path" and returns 0. Returns -1 if the open fails (fdrs232
// negative; the reason printed for the common errno: "Error RS ocupado" for EBUSY, the line
// exclusive elsewhere, "Error RS no existe" for ENOENT, ENODEV and ENXIO, "Error RS sin
// permiso" for EACCES and EPERM), if the lock cannot be taken ("Error RS ocupado", the
// line untouched), or if a flush or tcsetattr fails ("Error RS n", after its reason in
// parentheses: "(no es un puerto serie)" for ENOTTY, else strerror); in these last two cases
// fdrs232 stays open for the caller to close. While the line is exclusive, each signal that
// would end the program (and is not ignored) clears that mode first.
int IniRs232();

// Clears the exclusive mode if IniRs232 set it, then closes fdrs232 (which drops the lock).
// Always returns 0; leaves fdrs232 holding the closed number.
int CloseRs232();

// Writes every byte of the NUL-terminated text to the line, retrying after EINTR and
// waiting in poll() while the output is full. Returns 0 when all bytes were written,
// -1 on any other failure (errno kept), in which case an unknown prefix may have gone out.
int PrintSerial(const char *text);

// Returns 0 while the line is usable, -1 once poll() reports a hang-up or an error on
// fdrs232 (errno set to EIO) or poll() itself fails (its errno kept). Never blocks; reads
// nothing.
int CheckRs232();

// Sleeps ms milliseconds; returns early only if a signal interrupts the sleep.
void DelayMs(int ms);

#endif
