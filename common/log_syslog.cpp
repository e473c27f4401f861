// SPDX-License-Identifier: BSD-3-Clause
#include "log.h"

#include <stdarg.h>

// Library code never calls openlog: the host owns the log's identity.
extern "C" void ntLog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}
