/* SPDX-License-Identifier: BSD-3-Clause */
/* nat-traversal config: what readConfig loads, checked. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nat_traversal.h"
#include "tool.h"

static const char *orNone(const char *text, char *buf, size_t size)
{
    return text && *text ? shownText(text, buf, size) : "none";
}

/* Text in the store that is neither a port nor one of the spellings of
 * none (absent, "", "0"). */
static int isBadPort(const char *text)
{
    return text && *text && strcmp(text, "0") != 0 && !readPort(text);
}

static void printConfigJson(const char *source, int complete)
{
    InvalidList invalid = {0};
    int port = readPort(config.port);
    printf("{\"version\": %d, \"enabled\": %s, \"portRange\": [%lu, %lu], \"router\": ",
           JSON_SCHEMA_VERSION, config.enabled ? "true" : "false", (unsigned long)config.minPort,
           (unsigned long)config.maxPort);
    jsonShown(stdout, config.router, NT_SHOWN_TEXT);
    printf(", \"routerSource\": ");
    jsonString(stdout, source);
    printf(", \"routerValid\": %s, \"port\": ", readDottedQuad(config.router, NULL) ? "true" : "false");
    jsonShown(stdout, config.port, NT_SHOWN_TEXT);
    printf(", \"portNumber\": ");
    jsonNumber(port != 0, (unsigned long)port);
    printf(", \"externalIPAddress\": ");
    jsonShown(stdout, config.externalIP, NT_SHOWN_TEXT);
    printf(", \"deviceId\": ");
    jsonShown(stdout, config.deviceId, NT_SHOWN_TEXT);
    printf(", \"invalid\": [");
    nameInvalid(&invalid, source && !readDottedQuad(config.router, NULL), "router");
    nameInvalid(&invalid, isBadPort(config.port), "port");
    nameInvalid(&invalid, config.externalIP && !isAddressOrNone(config.externalIP),
                "externalIPAddress");
    printf("], \"complete\": %s}\n", complete ? "true" : "false");
}

static void printConfigText(const char *source)
{
    char buf[NT_SHOWN_TEXT];
    int port = readPort(config.port);
    printf("NAT traversal     %s\n", config.enabled ? "enabled" : "disabled");
    printf("port range        %lu-%lu\n", (unsigned long)config.minPort,
           (unsigned long)config.maxPort);
    if (!source)
        printf("router            none (not configured, and discovery found none)\n");
    else
        printf("router            %s (%s)%s\n", shownText(config.router, buf, sizeof buf), source,
               readDottedQuad(config.router, NULL) ? ""
                                                   : ", not an IPv4 address: no gateway is accepted");
    if (port)
        printf("external port     %d (%s)\n", port, NT_PARAM_ALTERNATE_PORT);
    else if (isBadPort(config.port))
        printf("external port     %s (%s), not a port in 1-65535: a random one is used\n",
               shownText(config.port, buf, sizeof buf), NT_PARAM_ALTERNATE_PORT);
    else
        printf("external port     none (a random one from the range)\n");
    printf("external address  %s\n", orNone(config.externalIP, buf, sizeof buf));
    printf("device identifier %s\n", orNone(config.deviceId, buf, sizeof buf));
}

int showConfig(const Request *rq)
{
    char why[128];
    char *configured = NULL;
    const char *source;
    int complete, status = checkBus(rq);
    if (status != EXIT_OK)
        return status;
    complete = loadConfiguration() == EXIT_OK;
    /* readConfig fills an empty Router from discovery; only the property
     * itself tells which it was. */
    if (readStringProperty(DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ, DBUS_TRAVERSAL_IF,
                           DBUS_TRAVERSAL_PROP_ROUTER, &configured, why, sizeof why) != EXIT_OK)
        configured = NULL;
    if (!config.router || !*config.router)
        source = NULL;
    else if (configured && *configured)
        source = "configured";
    else
        source = "discovered";
    if (rq->json)
        printConfigJson(source, complete);
    else
        printConfigText(source);
    free(configured);
    dropConfiguration();
    return EXIT_OK;
}

