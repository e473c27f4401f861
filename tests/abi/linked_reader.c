/* SPDX-License-Identifier: BSD-3-Clause */
/* A program linked with the plug-in (as the tool is) reads the exported
 * config after readConfig: it must see what readConfig loaded, whether
 * the program holds its own copy of the record (a copy relocation, as a
 * PIE program on x86 gets) or reaches the plug-in's. */
#include <pthread.h>

#include "binding_support.h"
#include "nat_traversal.h"

int main(void)
{
    char *store = binding_setup();
    pthread_mutex_init(&config.lock, NULL);
    pthread_mutex_lock(&config.lock);
    int32_t rc = readConfig();
    binding_check(rc != 0, "readConfig reports the missing bus");
    binding_check(config.port && strcmp(config.port, BINDING_PORT) == 0, "config.port is the store's port");
    freeConfig();
    binding_check(config.port == NULL, "freeConfig empties the record read here");
    pthread_mutex_unlock(&config.lock);
    pthread_mutex_destroy(&config.lock);
    return binding_verdict(store);
}
