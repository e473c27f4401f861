/* SPDX-License-Identifier: BSD-3-Clause */
/* A host daemon built with -rdynamic that defines names the plug-in exports
 * (readConfig, freeConfig, an int config with data beside it) loads the
 * plug-in and runs its init and exit. The plug-in must call its own
 * functions and write its own record: the host's stay untouched.
 *   host_interpose PLUGIN local|global   (dlopen with RTLD_LOCAL or RTLD_GLOBAL) */
#include <dlfcn.h>
#include <stdint.h>

#include "binding_support.h"
#include "host_names.h"
#include "nat_traversal.h"

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[2], "local") != 0 && strcmp(argv[2], "global") != 0)) {
        fprintf(stderr, "usage: host_interpose PLUGIN local|global\n");
        return 2;
    }
    char *store = binding_setup();
    void *lib = dlopen(argv[1], RTLD_NOW | (strcmp(argv[2], "global") == 0 ? RTLD_GLOBAL : RTLD_LOCAL));
    if (!lib) {
        fprintf(stderr, "host_interpose: %s\n", dlerror());
        return 1;
    }
    void (*init)(PluginInterface *) = (void (*)(PluginInterface *))dlsym(lib, "initLib");
    TraversalConfig *pluginConfig = (TraversalConfig *)dlsym(lib, "config");
    binding_check(init && pluginConfig, "the plug-in exports initLib and config");
    if (!init || !pluginConfig)
        return binding_verdict(store);
    binding_check((const void *)pluginConfig != hostConfigAddress(), "the plug-in's config is not the host's");

    PluginInterface table;
    memset(&table, 0, sizeof table);
    init(&table);
    table.init();
    binding_check(hostReadConfigCalls() == 0, "init called the plug-in's readConfig, not the host's");
    binding_check(hostConfigIntact(), "the host's config and what lies beside it are untouched");
    binding_check(pluginConfig->port && strcmp(pluginConfig->port, BINDING_PORT) == 0,
                  "the plug-in's record holds the store's port");
    binding_check(!pluginConfig->enabled, "traversal is off without a bus");
    table.exit();
    binding_check(hostFreeConfigCalls() == 0, "exit called the plug-in's freeConfig, not the host's");
    binding_check(hostConfigIntact(), "after exit, the host's config is still untouched");
    binding_check(pluginConfig->port == NULL, "exit emptied the plug-in's record");
    /* Never unloaded: a host must not unload the plug-in. */
    return binding_verdict(store);
}
