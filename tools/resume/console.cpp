// SPDX-License-Identifier: MIT
#include "console.h"
