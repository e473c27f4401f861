/* SPDX-License-Identifier: BSD-3-Clause */
/* Parses one hostile document with ixml and frees what it got, for
 * ixml_valgrind.sh to watch. usage: ixml_probe clean|trailing|cdata */
#include <ixml.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    static const struct {
        const char *name, *doc;
    } docs[] = {
        {"clean", "<a>x</a>"},
        /* Refused (NULL); the text node made for "junk" is lost. */
        {"trailing", "<a>x</a>junk"},
        /* Ends inside a CDATA section, a multi-byte character cut short. */
        {"cdata", "<t><![CDATA[x\xc3"},
    };
    for (size_t i = 0; argc == 2 && i < sizeof docs / sizeof docs[0]; i++) {
        if (strcmp(argv[1], docs[i].name) != 0)
            continue;
        IXML_Document *d = ixmlParseBuffer(docs[i].doc);
        printf("%s: %s\n", docs[i].name, d ? "parsed" : "refused");
        ixmlDocument_free(d);
        return 0;
    }
    fprintf(stderr, "usage: ixml_probe clean|trailing|cdata\n");
    return 2;
}
