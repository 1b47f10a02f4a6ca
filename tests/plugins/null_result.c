/* Test plug-in: returns no text. */
#include <stddef.h>

char* PluginProcess(char* text) {
    (void)text;
    return NULL;
}
