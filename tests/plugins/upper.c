/* Test plug-in: upper-cases ASCII letters in place and returns its argument (docs/plugins.md). */
#include <stddef.h>

char* PluginProcess(char* text) {
    if (text == NULL) return NULL;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p >= 'a' && *p <= 'z') *p = (char)(*p - 'a' + 'A');
    }
    return text;
}
