/* SPDX-License-Identifier: BSD-3-Clause */
/* nat-traversal status: the external address, port, active flag and
 * protocol as the service and the store hold them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "meltor.h"
#include "nat_traversal.h"
#include "tool.h"

/* What status shows, read and checked. */
typedef struct Status {
    const char *address; /* config.externalIP: NULL when not read */
    char *protocolText;  /* the store's NT_PARAM_PROTOCOL, NULL when absent or unread */
    const char *protocol; /* protocolText checked (readProtocolWord): NULL when not valid */
    int protocolStatus;  /* the store's status code of that read */
    char *published;     /* the read-back, NULL when none */
    int addressValid, publishedValid, haveActive, active, port;
    char why[128];       /* why there is no read-back of Active */
} Status;

static void printStatusJson(const Status *st, int complete)
{
    InvalidList invalid = {0};
    printf("{\"version\": %d, \"externalIPAddress\": ", JSON_SCHEMA_VERSION);
    jsonString(stdout, st->addressValid ? st->address : NULL);
    printf(", \"port\": ");
    jsonNumber(st->port != 0, (unsigned long)st->port);
    printf(", \"active\": %s", st->haveActive ? (st->active ? "true" : "false") : "null");
    printf(", \"publishedExternalIPAddress\": ");
    jsonString(stdout, st->publishedValid ? st->published : NULL);
    /* "" (inactive) and an absent entry alike are no protocol: null. */
    printf(", \"protocol\": ");
    jsonString(stdout, st->protocol && *st->protocol ? st->protocol : NULL);
    printf(", \"invalid\": [");
    nameInvalid(&invalid, st->protocolText && !st->protocol, "protocol");
    nameInvalid(&invalid, st->address && !st->addressValid, "externalIPAddress");
    nameInvalid(&invalid, st->published && !st->publishedValid, "publishedExternalIPAddress");
    printf("], \"externalIPAddressVerdict\": ");
    printVerdict(st->addressValid ? st->address : NULL, 1);
    printf(", \"publishedExternalIPAddressVerdict\": ");
    printVerdict(st->publishedValid ? st->published : NULL, 1);
    printf(", \"complete\": %s}\n", complete ? "true" : "false");
}

static void printStatusText(const Status *st)
{
    char buf[NT_SHOWN_TEXT];
    if (!st->address)
        printf("external address  unknown (not read)\n");
    else if (st->addressValid)
        printf("external address  %s (ExternalIPAddress of %s)\n",
               *st->address ? st->address : "none", DBUS_TRAVERSAL_NAME);
    else
        printf("external address  %s, not an IPv4 address\n",
               shownText(st->address, buf, sizeof buf));
    if (st->port)
        printf("external port     %d (%s)\n", st->port, NT_PARAM_ALTERNATE_PORT);
    else
        printf("external port     none in %s\n", NT_PARAM_ALTERNATE_PORT);
    if (st->haveActive)
        printf("active            %s (read back from %s)\n", st->active ? "yes" : "no",
               DBUS_INTERNAL_TRAVERSAL_NAME);
    else
        printf("active            unknown: the service offers no read-back (%s)\n", st->why);
    if (st->protocol && *st->protocol)
        printf("protocol          %s (%s)\n", st->protocol, NT_PARAM_PROTOCOL);
    else if (st->protocolText && !st->protocol)
        printf("protocol          unknown: %s in %s is no protocol the plug-in names\n",
               shownText(st->protocolText, buf, sizeof buf), NT_PARAM_PROTOCOL);
    else if (st->protocol || st->protocolStatus == 0 || st->protocolStatus == CLI_ERR_NOT_FOUND)
        printf("protocol          none in %s\n", NT_PARAM_PROTOCOL);
    else
        printf("protocol          unknown: %s could not be read (code %d)\n", NT_PARAM_PROTOCOL,
               (int)st->protocolStatus);
    if (st->published)
        printf("published address %s\n",
               st->publishedValid ? (*st->published ? st->published : "none")
                                  : shownText(st->published, buf, sizeof buf));
    /* What the plug-in published, else what the service holds. */
    printVerdict(st->publishedValid && *st->published ? st->published
                 : st->addressValid                   ? st->address
                                                      : NULL,
                 0);
}

/* The protocol entry is the plug-in's own (readConfig knows nothing of
 * it), read from the store as the plug-in wrote it; absent on a device
 * whose plug-in never published one, which is no failure. */
static void readProtocol(Status *st)
{
    cli_options options;
    int32_t code = 0;
    memset(&options, 0, sizeof options);
    cli_resetOptions(&options);
    st->protocolText = cli_getCustomParam(NT_PARAM_PROTOCOL, &options, &code);
    st->protocolStatus = code;
    if (code != 0) {
        free(st->protocolText);
        st->protocolText = NULL;
    }
    st->protocol = readProtocolWord(st->protocolText);
}

int showStatus(const Request *rq)
{
    char why[128];
    Status st;
    int complete, status = checkBus(rq);
    if (status != EXIT_OK)
        return status;
    complete = loadConfiguration() == EXIT_OK;
    memset(&st, 0, sizeof st);
    /* A real device's service may offer no read-back: then it is unknown. */
    st.haveActive = readBooleanProperty(DBUS_INTERNAL_TRAVERSAL_NAME, DBUS_INTERNAL_TRAVERSAL_OBJ, DBUS_INTERNAL_STATUS_IF,
                                        "Active", &st.active, st.why, sizeof st.why) == EXIT_OK;
    if (readStringProperty(DBUS_INTERNAL_TRAVERSAL_NAME, DBUS_INTERNAL_TRAVERSAL_OBJ, DBUS_INTERNAL_STATUS_IF,
                           "ExternalIPAddress", &st.published, why, sizeof why) != EXIT_OK)
        st.published = NULL;
    st.address = config.externalIP;
    st.addressValid = isAddressOrNone(st.address);
    st.publishedValid = isAddressOrNone(st.published);
    st.port = readPort(config.port);
    readProtocol(&st);
    if (rq->json)
        printStatusJson(&st, complete);
    else
        printStatusText(&st);
    free(st.protocolText);
    free(st.published);
    dropConfiguration();
    return EXIT_OK;
}
