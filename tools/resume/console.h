// SPDX-License-Identifier: MIT
// The console of a stopped run, followed through the job file to the line to resume at.
#ifndef TRAZOLIN_RESUME_CONSOLE_H
#define TRAZOLIN_RESUME_CONSOLE_H

#endif
