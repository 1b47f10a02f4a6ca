/* Test plug-in: returns 65535, the highest pointer value that still means "no text". */
#include <stdint.h>

char* PluginProcess(char* text) {
    (void)text;
    return (char*)(uintptr_t)0xFFFF;
}
