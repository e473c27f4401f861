// Until the configuration area lands: the record and its release.
#include <stdlib.h>

#include "nat_traversal.h"

TraversalConfig config;

void freeConfig(void)
{
    free(config.deviceId);
    free(config.externalIP);
    free(config.port);
    free(config.router);
    config.deviceId = config.externalIP = config.port = config.router = nullptr;
    config.enabled = 0;
    config.minPort = config.maxPort = 0;
}
