/* Test plug-in: appends "!" in a growing buffer of the calling thread, freed when the thread ends (the second
 * example of docs/plugins.md). */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

struct buffer {
    size_t capacity;
    char text[];
};

static pthread_key_t buffer_key;
static pthread_once_t buffer_key_once = PTHREAD_ONCE_INIT;

static void make_buffer_key(void) { pthread_key_create(&buffer_key, free); }

char* PluginProcess(char* text) {
    if (text == NULL) return NULL;
    size_t length = strlen(text);
    size_t needed = length + 2; /* the "!" and the zero byte */
    pthread_once(&buffer_key_once, make_buffer_key);
    struct buffer* buffer = pthread_getspecific(buffer_key);
    if (buffer == NULL || buffer->capacity < needed) {
        struct buffer* grown = realloc(buffer, sizeof *grown + needed);
        if (grown == NULL) return NULL;
        grown->capacity = needed;
        buffer = grown;
        pthread_setspecific(buffer_key, buffer);
    }
    memcpy(buffer->text, text, length);
    buffer->text[length] = '!';
    buffer->text[length + 1] = '\0';
    return buffer->text;
}
