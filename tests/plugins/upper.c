/* Test plug-in: upper-cases ASCII letters into a buffer of the calling thread. */
#include <stdlib.h>
#include <string.h>

static _Thread_local char* buffer;
static _Thread_local size_t capacity;

char* PluginProcess(char* text) {
    if (text == NULL) return NULL;
    size_t length = strlen(text);
    if (length + 1 > capacity) {
        char* grown = realloc(buffer, length + 1);
        if (grown == NULL) return NULL;
        buffer = grown;
        capacity = length + 1;
    }
    for (size_t i = 0; i <= length; i++) {
        char c = text[i];
        buffer[i] = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
    }
    return buffer;
}
