/* Test plug-in: puts "a:" before the text, "(null)" standing for an absent one; shows chain order. */
#include <stdio.h>

static _Thread_local char buffer[4096];

char* PluginProcess(char* text) {
    snprintf(buffer, sizeof buffer, "a:%s", text != NULL ? text : "(null)");
    return buffer;
}
