// SPDX-License-Identifier: BSD-3-Clause
// Our mark on a gateway's mapping. Only the first word counts: an id found
// anywhere else, or one that is the start of a longer id (zarn1003 inside
// zarn10031 of another product line), is another device's mapping, and
// deleting it would take that device's port away. Exact bytes: we wrote
// them, and a blank is the only separator we write.
#include "own_mark.h"

#include <string.h>

bool isOwnDescription(const char *description, const char *deviceId)
{
    if (!description || !deviceId || !deviceId[0])
        return false;
    const size_t n = strlen(deviceId);
    return strncmp(description, deviceId, n) == 0 && description[n] == ' ';
}
